// The resident peak of the calling process, for the benchmarks that measure
// memory per case.
#pragma once

#include <cstdio>

namespace vellora::bench {

// VmHWM in KiB; 0 when /proc is not readable.
inline long peak_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    long v = 0;
    if (!f) return 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &v) == 1) break;
    std::fclose(f);
    return v;
}

}  // namespace vellora::bench
