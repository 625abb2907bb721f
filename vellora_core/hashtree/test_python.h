// Expected values computed by Python's own hashlib and struct, so a mistake
// in our byte rules cannot hide in both the code and its test.
#pragma once

#include <cstdio>
#include <string>

namespace vellora::core::hashtree::test {

// Runs a Python 3 expression-printing script; its standard output without the newline.
inline std::string python(const std::string& script) {
    std::string cmd = "python3 -c '" + script + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace vellora::core::hashtree::test
