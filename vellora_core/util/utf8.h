// A lenient UTF-8 reader: malformed bytes read as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellora::core::util::utf8 {

struct Decoded {
    char32_t cp;
    size_t len;  // bytes taken, at least 1
};

// The scalar value starting at s[pos] (pos < s.size()).
Decoded decode(std::string_view s, size_t pos);

}  // namespace vellora::core::util::utf8
