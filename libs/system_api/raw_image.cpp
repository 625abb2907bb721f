#include "libs/system_api/raw_image.h"

#include <cmath>
#include <cstring>

namespace vellora::system_api {

uint32_t bytes_per_pixel(ColorFormat f) { return (f == ColorFormat::Rgb || f == ColorFormat::Bgr) ? 3 : 4; }

namespace {

uint32_t raw_image_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Source byte index of R, G, B, A (A = -1: none) in each 4-byte layout.
struct Order {
    int r, g, b, a;
    bool premultiplied;
};

Order order_of(ColorFormat f) {
    switch (f) {
        case ColorFormat::Rgba: return {0, 1, 2, 3, false};
        case ColorFormat::Bgra: return {2, 1, 0, 3, false};
        case ColorFormat::Argb: return {1, 2, 3, 0, false};
        case ColorFormat::Abgr: return {3, 2, 1, 0, false};
        case ColorFormat::Rgbx: return {0, 1, 2, -1, false};
        case ColorFormat::Xbgr: return {3, 2, 1, -1, false};
        case ColorFormat::Xrgb: return {1, 2, 3, -1, false};
        case ColorFormat::Bgrx: return {2, 1, 0, -1, false};
        case ColorFormat::Rgbp: return {0, 1, 2, 3, true};
        case ColorFormat::Pbgr: return {3, 2, 1, 0, true};
        case ColorFormat::Prgb: return {1, 2, 3, 0, true};
        case ColorFormat::Bgrp: return {2, 1, 0, 3, true};
        case ColorFormat::Rgb:
        case ColorFormat::Bgr: break;
    }
    return {0, 1, 2, 3, false};
}

uint8_t unpremultiply(uint8_t c, double a) {
    double v = std::round(c / a);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

std::optional<BitmapInfoHeader> parse_bitmap_info_header(std::span<const uint8_t> b) {
    if (b.size() < 40) return std::nullopt;
    BitmapInfoHeader h;
    h.width = static_cast<int32_t>(raw_image_le32(&b[4]));
    h.height = static_cast<int32_t>(raw_image_le32(&b[8]));
    h.bit_count = static_cast<uint16_t>(b[14] | b[15] << 8);
    h.compression = raw_image_le32(&b[16]);
    h.colors_used = raw_image_le32(&b[32]);
    return h;
}

namespace image {

Result<RawImage, OsError> raw_image_from_dib(const BitmapInfoHeader& h, std::span<const uint8_t> bits) {
    ColorFormat format;
    if (h.bit_count == 32) {
        format = ColorFormat::Bgra;
    } else if (h.bit_count == 24) {
        format = ColorFormat::Bgr;
    } else {
        return err(OsError::fail("Unsupported color format"));
    }
    // Sizes come from outside: negative widths are refused and every product is checked.
    if (h.width < 0) return err(OsError::fail("Invalid bitmap size"));
    const uint64_t width = static_cast<uint64_t>(h.width);
    const uint64_t rows = h.height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(h.height))
                                       : static_cast<uint64_t>(h.height);
    const uint64_t row_len = h.bit_count * width / 8;
    const uint64_t stride = (h.bit_count * width + 31) / 32 * 4;
    uint64_t total = 0, needed = 0;
    if (rows > 0 && (__builtin_mul_overflow(row_len, rows, &total) ||
                     __builtin_mul_overflow(stride, rows - 1, &needed) ||
                     __builtin_add_overflow(needed, row_len, &needed)))
        return err(OsError::fail("Invalid bitmap size"));
    if (needed > bits.size()) return err(OsError::fail("Bitmap data is truncated"));

    RawImage out;
    out.format = format;
    out.width = static_cast<uint32_t>(width);
    out.height = static_cast<uint32_t>(rows);
    out.data.assign(static_cast<size_t>(total), 0);
    for (uint64_t i = 0; i < rows; ++i) {
        uint64_t dst_row = h.height < 0 ? i : rows - 1 - i;
        std::memcpy(out.data.data() + dst_row * row_len, bits.data() + i * stride, static_cast<size_t>(row_len));
    }
    return out;
}

void normalize(RawImage& img) {
    uint8_t* d = img.data.data();
    if (img.format == ColorFormat::Rgb || img.format == ColorFormat::Bgr) {
        if (img.format == ColorFormat::Bgr) {
            size_t n = img.data.size() / 3 * 3;
            for (size_t i = 0; i < n; i += 3) std::swap(d[i], d[i + 2]);
        }
        img.format = ColorFormat::Rgb;
        return;
    }
    const Order o = order_of(img.format);
    const size_t n = img.data.size() / 4 * 4;
    if (img.format != ColorFormat::Rgba) {
        for (size_t i = 0; i < n; i += 4) {
            uint8_t* p = d + i;
            uint8_t r = p[o.r], g = p[o.g], b = p[o.b];
            uint8_t a = o.a < 0 ? 255 : p[o.a];
            if (o.premultiplied && a != 0) {
                double af = a / 255.0;
                r = unpremultiply(r, af);
                g = unpremultiply(g, af);
                b = unpremultiply(b, af);
            }
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = a;
        }
    }
    img.format = ColorFormat::Rgba;
}

Result<Image8, SystemError> to_dynamic_image(RawImage img) {
    normalize(img);
    const uint64_t bpp = img.format == ColorFormat::Rgb ? 3 : 4;
    uint64_t need = 0;
    if (__builtin_mul_overflow(uint64_t{img.width}, bpp, &need) ||
        __builtin_mul_overflow(need, uint64_t{img.height}, &need) || need > img.data.size())
        return err(SystemError::image("Unable to create ImageBuffer"));
    Image8 out;
    out.kind = bpp == 3 ? Image8::Kind::Rgb8 : Image8::Kind::Rgba8;
    out.width = img.width;
    out.height = img.height;
    out.data = std::move(img.data);
    return out;
}

uint32_t fit_height(uint32_t width, uint32_t height, uint32_t max_width) {
    if (width < max_width || width == 0) return height;
    return static_cast<uint32_t>(uint64_t{max_width} * height / width);
}

}  // namespace image

}  // namespace vellora::system_api
