// Colour texts: an optional '#' and three hexadecimal pairs, red, green, blue.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core::util::color {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Characters after the sixth digit are ignored; anything unreadable,
// including a text too short for three pairs, is Error::InvalidColor.
Result<Rgb, Error> parse_hex(std::string_view text);

}  // namespace vellora::core::util::color
