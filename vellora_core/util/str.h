// Text helpers that count characters (Unicode scalar values), not bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellora::core::util::str {

// The first n characters of `text`; all of it when it has n or fewer.
std::string_view truncate_chars(std::string_view text, size_t n);

}  // namespace vellora::core::util::str
