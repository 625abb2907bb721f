// Small UTF-8 helpers shared by the path checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellora::paths {

// Decodes one character at the start of `s`; returns its byte length, or 0
// when `s` does not start with a well-formed UTF-8 sequence.
size_t decode_utf8(std::string_view s, char32_t& out);
void append_utf8(std::string& out, char32_t c);
bool is_utf8(std::string_view s);
// Number of code points; only meaningful for valid UTF-8.
size_t count_chars(std::string_view s);

}  // namespace vellora::paths
