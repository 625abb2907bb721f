// Thumbnails for the activity list: encoded bytes decoded to a top-down
// 32-bit BGRA DIB section with transparent rounded corners.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/gdi_bitmap.h"
#include "platform/image_codecs.h"
#include "platform/os_error.h"

namespace vellora::tray::ui::image {

Result<platform::BitmapHandle, platform::OsError> load_thumbnail(std::span<const std::uint8_t> bytes, int rounded,
                                                                 int radius,
                                                                 platform::ImageCodecs& codecs =
                                                                     platform::linux_image_codecs());

// Makes the four corner squares of `radius` pixels transparent along the
// circle. An image smaller than two radii is rounded with half its shorter
// side, so the corners never overlap or leave the pixels.
void round_corners(platform::GdiBitmap& bitmap, int radius);

// Whether the system decodes WebP (asked once per process).
bool webp_supported();

}  // namespace vellora::tray::ui::image
