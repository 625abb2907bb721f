// The modified median cut quantiser over a 15-bit colour histogram.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vellora::media::colors {

enum class PixelLayout : std::uint8_t { Rgb, Rgba, Argb, Bgr, Bgra };

struct QuantizedColor {
    std::uint8_t r = 0, g = 0, b = 0, share = 0;
};

// "an invalid VBox", "failed to cut a VBox", or a broken precondition.
struct QuantizeError {
    std::string text;
};

Result<std::vector<QuantizedColor>, QuantizeError> quantize(std::span<const std::uint8_t> pixels, PixelLayout layout,
                                                            std::uint8_t quality, std::uint8_t max_colors,
                                                            bool by_population);

}  // namespace vellora::media::colors
