// PNG through libpng's simplified reader (its error handling stays inside libpng).
#include <png.h>

#include "libs/media/images/decode.h"

namespace vellora::media::images {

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
