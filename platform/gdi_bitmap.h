// An in-process stand-in for a GDI bitmap: what the tray and the image
// services read from one (size, bit depth, and pixel bits when it is a DIB
// section). A BitmapHandle owns its bitmap; resetting it is DeleteObject.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vellora::platform {

struct GdiBitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t planes = 1;
    uint16_t bits_per_pixel = 32;
    bool dib_section = false;   // only DIB sections expose their bits
    std::vector<uint8_t> bits;  // top-down rows, each padded to 4 bytes

    uint32_t stride() const { return ((static_cast<uint32_t>(bits_per_pixel) * width + 31) / 32) * 4; }
};

using BitmapHandle = std::unique_ptr<GdiBitmap>;

// A top-down 32-bit DIB section with zeroed bits.
inline BitmapHandle make_dib_section(uint32_t width, uint32_t height) {
    auto b = std::make_unique<GdiBitmap>();
    b->width = width;
    b->height = height;
    b->dib_section = true;
    b->bits.assign(static_cast<size_t>(width) * height * 4, 0);
    return b;
}

// CreateBitmap(width, height, planes, bits per pixel, bits): a device-dependent
// bitmap holding a copy of the given rows (each padded to 2 bytes, as the
// system reads them; 32-bit rows need no padding). None when the bits are
// fewer than the size needs.
inline BitmapHandle create_bitmap(uint32_t width, uint32_t height, uint16_t planes, uint16_t bits_per_pixel,
                                  std::span<const uint8_t> bits) {
    const uint64_t row = ((static_cast<uint64_t>(bits_per_pixel) * width + 15) / 16) * 2;
    if (row * height > bits.size()) return nullptr;
    auto b = std::make_unique<GdiBitmap>();
    b->width = width;
    b->height = height;
    b->planes = planes;
    b->bits_per_pixel = bits_per_pixel;
    b->bits.assign(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(row * height));
    return b;
}

}  // namespace vellora::platform
