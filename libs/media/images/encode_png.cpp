/*
 * Encodes a picture as PNG bytes in memory. encode_png brings the picture to 8-bit RGBA, and
 * encode_rgba_png drives libpng, whose output callback appends to the vector held by PngWriter. A
 * libpng failure jumps back to the setjmp point and becomes an error result.
 */
#include <png.h>

#include <memory>

#include "libs/media/images/encode.h"

namespace vellora::media::images {
namespace {

using Bytes = std::vector<std::uint8_t>;

void png_write_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void png_flush_nothing(png_structp) {}
// libpng requires that an error handler does not return, so this one jumps to the setjmp in
// encode_rgba_png.
void png_encode_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes out;
    std::vector<png_bytep> rows;
    ~PngWriter() {
        // The info pointer is still null if creating it failed; the write struct is freed either
        // way.
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

MediaResult<Bytes> encode_rgba_png(const DecodedImage& rgba) {
    // The writer is on the heap because its fields change after setjmp: locals changed there would
    // be indeterminate after the jump. Its destructor frees the libpng structs on each return.
    auto owned = std::make_unique<PngWriter>();
    PngWriter& w = *owned;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_encode_error, nullptr);
    if (!w.png) return err(MediaError::image("cannot start the PNG encoder"));
    w.info = png_create_info_struct(w.png);
    if (!w.info) return err(MediaError::image("cannot start the PNG encoder"));
    if (setjmp(png_jmpbuf(w.png))) return err(MediaError::image("PNG encoding failed"));
    png_set_write_fn(w.png, &w.out, png_write_to_vector, png_flush_nothing);
    png_set_IHDR(w.png, w.info, rgba.width, rgba.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    w.rows.resize(rgba.height);
    // Rows point into the caller's pixels without a copy; in a picture 2 wide, row 2 starts at
    // byte 16.
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        w.rows[y] = const_cast<png_bytep>(&rgba.pixels[std::size_t(y) * rgba.width * 4]);
    png_set_rows(w.png, w.info, w.rows.data());
    png_write_png(w.png, w.info, PNG_TRANSFORM_IDENTITY, nullptr);
    return std::move(w.out);
}

}  // namespace

MediaResult<std::vector<std::uint8_t>> encode_png(const DecodedImage& image) {
    if (image.width == 0 || image.height == 0) return err(MediaError::image("image has no pixels"));
    // Pixels are used as they are only if their size matches exactly, since the row pointers rely
    // on it: 2 x 3 needs 24 bytes.
    if (image.color_type == ColorType::Rgba8 && image.pixels.size() == std::size_t(image.width) * image.height * 4)
        return encode_rgba_png(image);
    return encode_rgba_png(DecodedImage{image.width, image.height, ColorType::Rgba8, to_rgba8(image)});
}

}  // namespace vellora::media::images
