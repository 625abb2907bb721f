// Raw pixel buffers as the system hands them over, and their conversion to
// the 8-bit RGB or RGBA images the program's codecs work with. Also the
// reader of device-independent bitmaps (DIBs) from clipboard blocks, which
// checks every size against the bytes it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "libs/system_api/system_error.h"

namespace vellora::system_api {

// Byte layout of one pixel; "p" layouts are premultiplied, "x" bytes ignored.
enum class ColorFormat { Rgb, Rgba, Bgr, Bgra, Argb, Abgr, Rgbx, Xbgr, Xrgb, Bgrx, Rgbp, Pbgr, Prgb, Bgrp };

uint32_t bytes_per_pixel(ColorFormat f);

// Rows top-down, tightly packed.
struct RawImage {
    std::vector<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    ColorFormat format = ColorFormat::Bgra;
};

// The program's 8-bit image value.
struct Image8 {
    enum class Kind { Rgb8, Rgba8 };
    Kind kind = Kind::Rgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;  // may hold bytes beyond the pixels
};

// The fields of a BITMAPINFOHEADER the readers use.
struct BitmapInfoHeader {
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bit_count = 0;
    uint32_t compression = 0;
    uint32_t colors_used = 0;
};

inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t BI_BITFIELDS = 3;

// Reads the first 40 bytes of a bitmap header; none when fewer are given.
std::optional<BitmapInfoHeader> parse_bitmap_info_header(std::span<const uint8_t> bytes);

namespace image {

// Pixels of a 24- or 32-bit DIB into Bgr or Bgra; refuses other depths and
// bit blocks shorter than the header says.
Result<RawImage, OsError> raw_image_from_dib(const BitmapInfoHeader& header, std::span<const uint8_t> bits);

// Rewrites whole pixels in place to R G B or R G B A, straight alpha.
void normalize(RawImage& image);
Result<Image8, SystemError> to_dynamic_image(RawImage image);
// The height that keeps the aspect at a maximum width.
uint32_t fit_height(uint32_t width, uint32_t height, uint32_t max_width);

}  // namespace image

}  // namespace vellora::system_api
