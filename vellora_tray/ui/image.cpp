/*
 * Turns encoded image bytes into a 32-bit bitmap and softens its corners. load_thumbnail decodes
 * the first frame, converts it to BGRA and copies the pixels before round_corners edits their
 * alpha bytes in place.
 */
#include "vellora_tray/ui/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vellora::tray::ui::image {

namespace {

// Alpha fades with the distance from the circle and reaches 0 one pixel away. Radius 4, pixel (2,
// 0): d2 = 4 + 16 = 20, the root is 4.47, and 0.528 * 255 rounds to 135.
std::uint8_t edge_alpha(int d2, int radius) {
    double a = std::round((1.0 - std::fabs(std::sqrt(static_cast<double>(d2)) - radius)) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(a, 0.0, 255.0));
}

}  // namespace

void round_corners(platform::GdiBitmap& bm, int radius) {
    if (radius <= 0 || bm.bits_per_pixel != 32 || !bm.dib_section) return;
    const auto w = static_cast<std::int64_t>(bm.width), h = static_cast<std::int64_t>(bm.height);
    // A 3x2 image with radius 4 gets min(4, 2 / 2) = 1; a side of one pixel gives 0 and is left
    // alone.
    radius = static_cast<int>(std::min<std::int64_t>(radius, std::min(w, h) / 2));
    if (radius <= 0) return;
    const std::int64_t stride = bm.stride();
    if (static_cast<std::int64_t>(bm.bits.size()) < stride * h) return;
    const int r2 = radius * radius, r1 = (radius + 1) * (radius + 1);
    for (int corner = 0; corner < 4; ++corner) {
        const bool right = corner & 1, bottom = corner & 2;
        for (int j = 0; j < radius; ++j) {
            for (int i = 0; i < radius; ++i) {
                int d2 = (radius - i) * (radius - i) + (radius - j) * (radius - j);
                // d2 shrinks as i grows, so the first pixel inside the circle ends the row.
                if (d2 <= r2) break;
                std::int64_t x = right ? w - 1 - i : i;
                std::int64_t y = bottom ? h - 1 - j : j;
                std::uint8_t& alpha = bm.bits[static_cast<std::size_t>(y * stride + x * 4 + 3)];
                // The minimum keeps pixels that were already more transparent as they are.
                alpha = d2 > r1 ? 0 : std::min(alpha, edge_alpha(d2, radius));
            }
        }
    }
}

Result<platform::BitmapHandle, platform::OsError> load_thumbnail(std::span<const std::uint8_t> bytes, int rounded,
                                                                 int radius, platform::ImageCodecs& codecs) {
    VL_TRY_ASSIGN(auto cls, codecs.get_class_object());
    VL_TRY_ASSIGN(auto decoder, cls->create_instance());
    VL_TRY_ASSIGN(auto frame, decoder->decode_first_frame(bytes));
    VL_TRY_ASSIGN(auto bgra, platform::convert_to_bgra(std::move(frame)));
    if (bgra.format != platform::PixelFormat::bgra32) {
        return err(platform::OsError::fail("Only 32-bit BGRA IWICBitmapSource is supported"));
    }
    auto bm = platform::make_dib_section(bgra.width, bgra.height);
    VL_TRY(bgra.copy_pixels(bm->stride(), std::span<std::uint8_t>(bm->bits)));
    if (rounded == 1) round_corners(*bm, radius);
    return bm;
}

bool webp_supported() {
    // A failed lookup is remembered for the rest of the process too.
    static const bool supported = [] {
        auto cls = platform::linux_image_codecs().get_class_object();
        return cls && (*cls)->create_instance().ok();
    }();
    return supported;
}

}  // namespace vellora::tray::ui::image
