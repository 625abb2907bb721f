// Image services over the platform: decoding through the system codecs,
// bitmaps for the tray, and the shell's thumbnails and icons of files. All
// run on the calling thread; the per-thread slots come from thread_setup.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "libs/system_api/raw_image.h"
#include "libs/system_api/services.h"
#include "libs/system_api/system_error.h"
#include "platform/gdi_bitmap.h"
#include "platform/image_codecs.h"

namespace vellora::system_api::image {

// The first frame converted to 32-bit BGRA.
Result<platform::BitmapSource, SystemError> wic_decode_bgra(const Services& s, std::span<const uint8_t> bytes);
Result<RawImage, SystemError> copy_bgra_pixels(const platform::BitmapSource& source);
// A new top-down 32-bit DIB section, owned by the caller.
Result<platform::BitmapHandle, SystemError> to_hbitmap(const platform::BitmapSource& source);
Result<Image8, SystemError> decode_with_wic(const Services& s, std::span<const uint8_t> bytes);

struct DibSection {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits_per_pixel = 0;
    uint32_t stride = 0;
    uint8_t* bits = nullptr;
};

Result<DibSection, OsError> dib_section(platform::GdiBitmap* bitmap);
void drop_bitmap(platform::BitmapHandle bitmap);
platform::BitmapHandle create_bitmap(uint32_t width, uint32_t height);
// Always consumes the bitmap.
Result<RawImage, OsError> hbitmap_to_raw_image(platform::BitmapHandle bitmap);

Result<RawImage, OsError> shell_thumbnail(const Services& s, const std::string& path);
Result<RawImage, OsError> shell_icon(const Services& s, const std::string& path);
// The key of the icon shell_icon gives a path when the shell shares it among
// paths of a kind (so a made icon can be kept per key); none otherwise.
std::optional<std::string> shell_icon_key(const Services& s, const std::string& path);

}  // namespace vellora::system_api::image
