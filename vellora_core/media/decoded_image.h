// A decoded raster as the image readers hand it out: size, pixel layout and
// tight rows of pixels, top row first.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vellora::core::media {

// The ten pixel layouts: 8-bit, 16-bit and 32-bit float channels.
enum class ColorType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

// Grey with alpha or RGBA, at any channel width.
bool has_alpha(ColorType t);
std::string_view color_type_name(ColorType t);  // "Rgba8", ...

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color_type = ColorType::Rgba8;
    std::vector<std::uint8_t> pixels;
};

}  // namespace vellora::core::media
