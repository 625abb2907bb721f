#include "vellora_core/util/human_size.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace vellora::core::util {

namespace {
constexpr std::array<std::string_view, 9> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
}

std::string human_size(double size) {
    if (!(size > 0)) return "0 B";  // also NaN
    double r = std::log10(size) / std::log10(1024.0);
    double e = std::floor(r);
    double v;
    if (e > static_cast<double>(kUnits.size() - 1)) {
        // Past the last unit the value is given in that unit.
        e = kUnits.size() - 1;
        v = size / std::pow(1024.0, e);
    } else {
        // The unit is chosen before rounding, so 1048575 is "1024 KiB".
        v = std::pow(2.0, 10.0 * (r - e));
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s + " " + std::string(kUnits[static_cast<size_t>(e)]);
}

}  // namespace vellora::core::util
