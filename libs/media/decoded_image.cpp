/*
 * Describes the pixel layouts and converts a decoded image to 8-bit RGBA. to_rgba8 takes its
 * stride from bytes_per_pixel, so that table, the name table and the conversion switch must stay
 * in step with ColorType.
 */
#include "libs/media/decoded_image.h"

#include <algorithm>
#include <cstring>

namespace vellora::media {

bool has_alpha(ColorType t) {
    return t == ColorType::La8 || t == ColorType::Rgba8 || t == ColorType::La16 || t == ColorType::Rgba16 ||
           t == ColorType::Rgba32F;
}

std::string_view color_type_name(ColorType t) {
    // Indexed by the enumerator's value, so the order must match the declaration of ColorType; the
    // same holds for kBytes.
    static constexpr std::string_view kNames[] = {"L8",  "La8",  "Rgb8",   "Rgba8",   "L16",
                                                  "La16", "Rgb16", "Rgba16", "Rgb32F", "Rgba32F"};
    return kNames[static_cast<int>(t)];
}

std::uint32_t bytes_per_pixel(ColorType t) {
    static constexpr std::uint32_t kBytes[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
    return kBytes[static_cast<int>(t)];
}

std::vector<std::uint8_t> to_rgba8(const DecodedImage& img) {
    const std::size_t n = std::size_t(img.width) * img.height;
    const std::size_t bpp = bytes_per_pixel(img.color_type);
    // A buffer too short for its stated size gives an empty result, which callers must tell apart
    // from a full picture. A longer one is accepted.
    if (img.pixels.size() < n * bpp) return {};
    if (img.color_type == ColorType::Rgba8) return img.pixels;
    std::vector<std::uint8_t> out(n * 4);
    const std::uint8_t* p = img.pixels.data();
    // memcpy reads the sample without needing alignment. The low byte is cut off, not rounded:
    // 0x80FF becomes 0x80.
    auto u16 = [](const std::uint8_t* q) {
        std::uint16_t v;
        std::memcpy(&v, q, 2);
        return std::uint8_t(v >> 8);
    };
    auto f32 = [](const std::uint8_t* q) {
        float v;
        std::memcpy(&v, q, 4);
        // Written as a negated test so that NaN, like zero and negative values, becomes 0.
        if (!(v > 0.0f)) return std::uint8_t(0);
        // Adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
        return std::uint8_t(std::min(1.0f, v) * 255.0f + 0.5f);
    };
    for (std::size_t i = 0; i < n; ++i, p += bpp) {
        std::uint8_t* o = &out[i * 4];
        switch (img.color_type) {
            case ColorType::L8: o[0] = o[1] = o[2] = p[0]; o[3] = 255; break;
            case ColorType::La8: o[0] = o[1] = o[2] = p[0]; o[3] = p[1]; break;
            case ColorType::Rgb8: o[0] = p[0]; o[1] = p[1]; o[2] = p[2]; o[3] = 255; break;
            // Already returned above; the case keeps the switch complete.
            case ColorType::Rgba8: break;
            case ColorType::L16: o[0] = o[1] = o[2] = u16(p); o[3] = 255; break;
            case ColorType::La16: o[0] = o[1] = o[2] = u16(p); o[3] = u16(p + 2); break;
            case ColorType::Rgb16: o[0] = u16(p); o[1] = u16(p + 2); o[2] = u16(p + 4); o[3] = 255; break;
            case ColorType::Rgba16: o[0] = u16(p); o[1] = u16(p + 2); o[2] = u16(p + 4); o[3] = u16(p + 6); break;
            case ColorType::Rgb32F: o[0] = f32(p); o[1] = f32(p + 4); o[2] = f32(p + 8); o[3] = 255; break;
            case ColorType::Rgba32F: o[0] = f32(p); o[1] = f32(p + 4); o[2] = f32(p + 8); o[3] = f32(p + 12); break;
        }
    }
    return out;
}

}  // namespace vellora::media
