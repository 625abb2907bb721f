// PNG through libpng's simplified reader (its error handling stays inside libpng).
#include <png.h>

#include <cstring>

#include "libs/media/images/decode.h"

namespace vellora::media::images {
namespace {

std::uint32_t png_be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Whether the IDAT chunks can inflate to the rows the header declares
// (deflate expands at most 1032 times): nothing is allocated for an image
// that a short file only declares.
bool data_can_fill(std::span<const std::uint8_t> d) {
    if (d.size() < 33) return false;
    const std::uint64_t w = png_be32(&d[16]), h = png_be32(&d[20]), bits = d[24];
    const int type = d[25];
    const std::uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    const std::uint64_t rows = h * (1 + (w * bits * channels + 7) / 8);
    std::uint64_t idat = 0;
    for (std::size_t at = 8; at + 8 <= d.size();) {
        const std::uint64_t len = png_be32(&d[at]);
        const std::size_t body = at + 8;
        if (std::memcmp(&d[at + 4], "IDAT", 4) == 0) idat += std::min<std::uint64_t>(len, d.size() - body);
        if (len + 4 > d.size() - body) break;
        at = body + std::size_t(len) + 4;
    }
    return rows <= (idat + 1) * 1032;
}

}  // namespace

ImageResult decode_png(std::span<const std::uint8_t> data) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
        return err(image_error::decoding("PNG", img.message));
    const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    const bool color = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
    ColorType ct = color ? (alpha ? ColorType::Rgba8 : ColorType::Rgb8) : (alpha ? ColorType::La8 : ColorType::L8);
    if (!fits_budget(img.width, img.height, bytes_per_pixel(ct))) {
        png_image_free(&img);
        return err(image_error::limits());
    }
    if (!data_can_fill(data)) {
        png_image_free(&img);
        return err(image_error::decoding("PNG", "the image data is too short for its size"));
    }
    img.format = color ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
    DecodedImage out{img.width, img.height, ct, {}};
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return err(image_error::decoding("PNG", img.message));
    }
    return out;
}

}  // namespace vellora::media::images
