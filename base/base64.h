// Base64 of the standard alphabet ("+" and "/"). One encoder, the strict
// decoder that outside files are checked with, and the lenient one that data
// URLs are read with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellora::base64 {

// With "=" padding to a multiple of four.
std::string encode(std::string_view bytes);

// Strict: the length a multiple of four, "=" padding only at the end and only
// where it is due, spare bits zero. On failure the fault's description
// ("Invalid symbol 32, offset 2.", "Invalid input length.", "Invalid padding",
// "Invalid last symbol 108, offset 2.").
Result<std::string, std::string> decode(std::string_view text);

// Lenient: trailing "=" dropped whatever their number, no padding needed,
// spare bits ignored. None for any other symbol, or a lone last symbol.
std::optional<std::string> decode_lenient(std::string_view text);

}  // namespace vellora::base64
