// Colour palettes: the dominant colours of an image, each packed as
// (r << 24) | (g << 16) | (b << 8) | share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libs/media/error.h"

namespace vellora::media::colors {

MediaResult<std::vector<std::uint32_t>> make_color_palette(std::span<const std::uint8_t> data,
                                                           std::string_view content_type, std::uint8_t max_colors);

}  // namespace vellora::media::colors
