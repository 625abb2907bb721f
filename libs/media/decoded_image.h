// A decoded raster as every reader hands it out: pixel layout, size and tight
// rows of pixels, top row first. The caller owns it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vellora::media {

// The ten pixel layouts: 8-bit, 16-bit (native byte order) and 32-bit float channels.
enum class ColorType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

// Grey with alpha or RGBA, at any channel width.
bool has_alpha(ColorType t);
std::string_view color_type_name(ColorType t);  // "Rgba8", ...
std::uint32_t bytes_per_pixel(ColorType t);

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color_type = ColorType::Rgba8;
    std::vector<std::uint8_t> pixels;
};

// The same picture as 8-bit RGBA (16-bit channels keep their high byte,
// float channels are clamped to 0..1).
std::vector<std::uint8_t> to_rgba8(const DecodedImage& img);

}  // namespace vellora::media
