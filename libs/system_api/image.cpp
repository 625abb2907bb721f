/*
 * Turns encoded bytes, platform bitmaps and shell pictures into raw 32-bit BGRA pixels, and BGRA
 * sources into bitmaps. Encoded bytes pass through the codec factory to a BitmapSource, which is
 * then copied out as a RawImage or into a DIB section. Shell pictures arrive as bitmap handles and
 * are read out by hbitmap_to_raw_image. The decoding and shell paths set up COM on the calling
 * thread before they ask for anything. Helpers used inside report OsError, and the decoding
 * functions wrap it in SystemError at their boundary.
 */
#include "libs/system_api/image.h"

#include <cstring>

#include "libs/system_api/thread_setup.h"
#include "platform/shell_images.h"

namespace vellora::system_api::image {

namespace {

constexpr const char* kOnlyBgra = "Only 32-bit BGRA IWICBitmapSource is supported";

// COM must be ready on this thread before the class factory is asked for. Each step needs the
// result of the one before, and the first failure ends the chain with its own error.
Result<platform::BitmapSource, OsError> decode_bgra(const Services& s, std::span<const uint8_t> bytes) {
    ensure_com(s);
    VL_TRY_ASSIGN(auto cls, wic_class_factory(s));
    VL_TRY_ASSIGN(auto decoder, create_wic_factory(*cls));
    VL_TRY_ASSIGN(auto frame, decoder->decode_first_frame(bytes));
    return platform::convert_to_bgra(std::move(frame));
}

// Compares without regard to ASCII case, so "EXE" matches "exe". The wanted text must be three
// lower-case characters, since only the extension is folded.
bool ieq3(const std::string& ext, const char* want) {
    if (ext.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

// Opens the item first, so a missing path fails with that error and no picture is requested. Needs
// s.shell_images to be set.
Result<RawImage, OsError> shell_item_image(const Services& s, const std::string& path, bool icon_only) {
    ensure_com(s);
    VL_TRY(s.shell_images->open_item(path));
    const uint32_t flags = platform::kImageScaleUp | (icon_only ? platform::kImageIconOnly : platform::kImageThumbnailOnly);
    auto bmp = s.shell_images->get_image(path, 1024, 1024, flags);
    // Only a failed thumbnail request gets a second try: .exe asks for its icon, .lnk drops both
    // restrictions and takes whatever the shell has. For "/p/app.EXE" the extension is "EXE" and
    // the icon is requested. Other extensions keep the first error; after a retry the caller sees
    // the retry's result.
    if (!bmp.ok() && !icon_only) {
        size_t dot = path.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
        if (ieq3(ext, "exe")) {
            bmp = s.shell_images->get_image(path, 1024, 1024, platform::kImageScaleUp | platform::kImageIconOnly);
        } else if (ieq3(ext, "lnk")) {
            bmp = s.shell_images->get_image(path, 1024, 1024, platform::kImageScaleUp);
        }
    }
    if (!bmp.ok()) return err(bmp.error());
    return hbitmap_to_raw_image(std::move(bmp).value());
}

}  // namespace

Result<platform::BitmapSource, SystemError> wic_decode_bgra(const Services& s, std::span<const uint8_t> bytes) {
    auto r = decode_bgra(s, bytes);
    if (!r.ok()) return err(SystemError::from_os(r.error()));
    return std::move(r).value();
}

Result<RawImage, SystemError> copy_bgra_pixels(const platform::BitmapSource& src) {
    if (src.format != platform::PixelFormat::bgra32) return err(SystemError::image(kOnlyBgra));
    RawImage out;
    out.width = src.width;
    out.height = src.height;
    out.format = ColorFormat::Bgra;
    // The cast makes the product size_t wide before it is multiplied out. A 2 × 1 source needs 8
    // bytes. The buffer must have its full size before copy_pixels writes into it.
    out.data.assign(static_cast<size_t>(src.width) * src.height * 4, 0);
    auto r = src.copy_pixels(src.width * 4, out.data);
    if (!r.ok()) return err(SystemError::from_os(r.error()));
    return out;
}

Result<platform::BitmapHandle, SystemError> to_hbitmap(const platform::BitmapSource& src) {
    if (src.format != platform::PixelFormat::bgra32) return err(SystemError::image(kOnlyBgra));
    platform::BitmapHandle bmp = platform::make_dib_section(src.width, src.height);
    auto r = src.copy_pixels(src.width * 4, bmp->bits);
    if (!r.ok()) return err(SystemError::from_os(r.error()));
    return bmp;
}

Result<Image8, SystemError> decode_with_wic(const Services& s, std::span<const uint8_t> bytes) {
    VL_TRY_ASSIGN(auto source, wic_decode_bgra(s, bytes));
    VL_TRY_ASSIGN(RawImage raw, copy_bgra_pixels(source));
    return to_dynamic_image(std::move(raw));
}

// The result borrows the bitmap's pixel memory, so it may be used only while the bitmap lives. A
// null handle and a bitmap without DIB bits give different messages.
Result<DibSection, OsError> dib_section(platform::GdiBitmap* bitmap) {
    if (!bitmap) return err(OsError::fail("GetObject failed"));
    if (!bitmap->dib_section || bitmap->bits.empty()) return err(OsError::fail("GetObject does not return DIBSECTION"));
    return DibSection{bitmap->width, bitmap->height, bitmap->bits_per_pixel, bitmap->stride(), bitmap->bits.data()};
}

void drop_bitmap(platform::BitmapHandle bitmap) { bitmap.reset(); }

// Makes a bitmap with a size but no pixel storage: dib_section and hbitmap_to_raw_image both
// refuse it.
platform::BitmapHandle create_bitmap(uint32_t width, uint32_t height) {
    auto b = std::make_unique<platform::GdiBitmap>();
    b->width = width;
    b->height = height;
    b->planes = 0;
    b->bits_per_pixel = 0;
    return b;
}

Result<RawImage, OsError> hbitmap_to_raw_image(platform::BitmapHandle bitmap) {
    if (!bitmap) return err(OsError::fail("GetObject failed"));
    const platform::GdiBitmap& b = *bitmap;
    RawImage out;
    out.width = b.width;
    out.height = b.height;
    out.format = ColorFormat::Bgra;
    out.data.assign(static_cast<size_t>(b.width) * b.height * 4, 0);
    // Only 32- and 24-bit bitmaps with all their bits can be read out.
    const size_t stride = b.stride();
    // This check must stay ahead of the loop, which reads stride bytes per row without testing the
    // bounds again.
    if ((b.bits_per_pixel != 32 && b.bits_per_pixel != 24) || b.bits.size() < stride * b.height)
        return err(OsError::fail("GetDIBits failed"));
    for (uint32_t y = 0; y < b.height; ++y) {
        // Source rows are a stride apart and output rows are packed at width × 4, so row padding
        // is left behind.
        const uint8_t* src = b.bits.data() + stride * y;
        uint8_t* dst = out.data.data() + static_cast<size_t>(b.width) * 4 * y;
        if (b.bits_per_pixel == 32) {
            std::memcpy(dst, src, static_cast<size_t>(b.width) * 4);
        } else {
            // Pixel x moves from byte 3x to byte 4x, for example pixel 2 from 6 to 8. The source
            // has no alpha, and the fourth byte is set to 0, not 255.
            for (uint32_t x = 0; x < b.width; ++x) {
                std::memcpy(dst + x * 4, src + x * 3, 3);
                dst[x * 4 + 3] = 0;
            }
        }
    }
    return out;
}

Result<RawImage, OsError> shell_thumbnail(const Services& s, const std::string& path) {
    return shell_item_image(s, path, false);
}

Result<RawImage, OsError> shell_icon(const Services& s, const std::string& path) {
    return shell_item_image(s, path, true);
}

std::optional<std::string> shell_icon_key(const Services& s, const std::string& path) {
    // Without a shell image service there is no key, which callers see as an icon that is not
    // shared.
    return s.shell_images ? s.shell_images->icon_key(path) : std::nullopt;
}

}  // namespace vellora::system_api::image
