// Texts drawn from the secure generator: multipart boundaries and the stop token.
#pragma once

#include <cstddef>
#include <string>

namespace vellora::core::file_server {

// From A-Z, a-z and 0-9, each character uniformly.
std::string random_alphanumeric(std::size_t n);
// Lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace vellora::core::file_server
