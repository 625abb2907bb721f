/*
 * Checks pixel conversion, strided copying, file icons and aspect-preserving sizes on inputs small
 * enough to work out by hand. No real image file is decoded here.
 */
#include "platform/image_codecs.h"

#include <gtest/gtest.h>

#include "platform/file_icons.h"
#include "platform/shell_images.h"

namespace vellora::platform {
namespace {

TEST(ConvertToBgra, AddsAlphaAndReorders) {
    auto bgr = convert_to_bgra(BitmapSource{PixelFormat::bgr24, 1, 1, {1, 2, 3}});
    EXPECT_EQ(bgr->pixels, (std::vector<uint8_t>{1, 2, 3, 255}));
    auto rgba = convert_to_bgra(BitmapSource{PixelFormat::rgba32, 1, 1, {1, 2, 3, 4}});
    EXPECT_EQ(rgba->pixels, (std::vector<uint8_t>{3, 2, 1, 4}));
    // Four rgb24 pixels need 12 bytes and only 3 are given.
    EXPECT_FALSE(convert_to_bgra(BitmapSource{PixelFormat::rgb24, 2, 2, {1, 2, 3}}).ok());  // short buffer
}

TEST(CopyPixels, StrideAndBounds) {
    BitmapSource s{PixelFormat::bgra32, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<uint8_t> out(12, 0);
    // Two 4-byte rows at stride 8 need exactly 12 bytes, and the four padding bytes keep their
    // zeros.
    ASSERT_TRUE(s.copy_pixels(8, out).ok());
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}));
    // One byte less than needed must fail, and so must a stride of 3, which is shorter than a row.
    EXPECT_FALSE(s.copy_pixels(8, std::span<uint8_t>(out).first(11)).ok());
    EXPECT_FALSE(s.copy_pixels(3, out).ok());
}

TEST(FileIcons, KindsAndSizes) {
    EXPECT_EQ(icon_kind_for_name("a.PNG"), FileIconKind::image);
    EXPECT_EQ(icon_kind_for_name("movie.mkv"), FileIconKind::video);
    EXPECT_EQ(icon_kind_for_name(".bashrc"), FileIconKind::generic);
    EXPECT_EQ(icon_kind_for_name("README"), FileIconKind::generic);
    // Size 0 must still give an icon, with an empty pixel buffer.
    for (uint32_t size : {0u, 1u, 32u, 256u}) {
        auto icon = render_file_icon(FileIconKind::folder, size);
        EXPECT_TRUE(icon->dib_section);
        EXPECT_EQ(icon->bits.size(), size_t{size} * size * 4);
    }
    auto icon = render_file_icon(FileIconKind::document, 32);
    EXPECT_EQ(icon->bits[3], 0);                        // corner transparent
    // Byte 3 of a pixel is its alpha; this is row 16, column 16.
    EXPECT_EQ(icon->bits[(16 * 32 + 16) * 4 + 3], 255);  // middle drawn
}

TEST(FitWithin, KeepsAspect) {
    EXPECT_EQ(fit_within(2000, 1000, 1024, 1024, false), (std::pair<uint32_t, uint32_t>{1024, 512}));
    EXPECT_EQ(fit_within(100, 50, 1024, 1024, false), (std::pair<uint32_t, uint32_t>{100, 50}));
    // The last argument allows enlarging: 100 x 50 grows by 10.24 to 1024 x 512.
    EXPECT_EQ(fit_within(100, 50, 1024, 1024, true), (std::pair<uint32_t, uint32_t>{1024, 512}));
    // The scaled width would be about 0.2, but a side never drops to zero.
    EXPECT_EQ(fit_within(1, 5000, 1024, 1024, false), (std::pair<uint32_t, uint32_t>{1, 1024}));
}

}  // namespace
}  // namespace vellora::platform
