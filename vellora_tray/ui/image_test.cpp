/*
 * Checks corner rounding pixel by pixel on bitmaps built in memory, then the whole path from PNG
 * bytes to a rounded bitmap. The expected alphas follow from each pixel's distance to the corner
 * circle, and the same table serves all four corners by mirroring.
 */
#include "vellora_tray/ui/image.h"

#include <gtest/gtest.h>

#include "libs/system_api/test_png.h"

namespace vellora::tray::ui::image {
namespace {

// Alpha is byte 3 of each pixel; starting at 255 makes any rounding visible as a lower value.
platform::BitmapHandle opaque(std::uint32_t w, std::uint32_t h) {
    auto bm = platform::make_dib_section(w, h);
    for (std::size_t i = 3; i < bm->bits.size(); i += 4) bm->bits[i] = 255;
    return bm;
}

// Does no range check: x and y must lie inside the bitmap.
std::uint8_t alpha(const platform::GdiBitmap& bm, std::uint32_t x, std::uint32_t y) {
    return bm.bits[y * bm.stride() + x * 4 + 3];
}

TEST(CornerRounding, RadiusFourTable) {
    auto bm = opaque(64, 64);
    // Pixel (1, 1) has d2 = 9 + 9 = 18, root 4.24, so 0.757 * 255 gives 193; pixel (1, 0) has d2 =
    // 25, exactly one pixel outside, and gives 0.
    round_corners(*bm, 4);
    // Top-left square, row by row from the edge inward; 255 = left unchanged.
    const std::uint8_t want[4][4] = {{0, 0, 135, 224}, {0, 193, 255, 255}, {135, 255, 255, 255}, {224, 255, 255, 255}};
    for (std::uint32_t j = 0; j < 4; ++j) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(alpha(*bm, i, j), want[j][i]) << "top-left i=" << i << " j=" << j;
            EXPECT_EQ(alpha(*bm, 63 - i, j), want[j][i]) << "top-right";
            EXPECT_EQ(alpha(*bm, i, 63 - j), want[j][i]) << "bottom-left";
            EXPECT_EQ(alpha(*bm, 63 - i, 63 - j), want[j][i]) << "bottom-right";
        }
    }
    // The first column beyond the corner square, which covers 0 to 3.
    EXPECT_EQ(alpha(*bm, 4, 0), 255);
    EXPECT_EQ(alpha(*bm, 32, 32), 255);
}

TEST(CornerRounding, OnlyAlphaChangesAndNeverRaisesIt) {
    auto bm = platform::make_dib_section(16, 16);
    for (std::size_t i = 0; i < bm->bits.size(); ++i) bm->bits[i] = (i % 4 == 3) ? 100 : 7;
    round_corners(*bm, 4);
    EXPECT_EQ(alpha(*bm, 3, 0), 100);  // min(100, 224)
    EXPECT_EQ(alpha(*bm, 2, 0), 100);  // min(100, 135)
    EXPECT_EQ(alpha(*bm, 0, 0), 0);
    for (std::size_t i = 0; i < bm->bits.size(); ++i) {
        if (i % 4 != 3) {
            ASSERT_EQ(bm->bits[i], 7);
        }
    }
}

TEST(CornerRounding, RadiusOneAndNoRadius) {
    auto bm = opaque(8, 8);
    round_corners(*bm, 1);
    // d2 = 2, root 1.414, so 0.586 * 255 rounds to 149; with radius 1 this is the only pixel
    // touched in each corner.
    EXPECT_EQ(alpha(*bm, 0, 0), 149);
    EXPECT_EQ(alpha(*bm, 7, 7), 149);
    EXPECT_EQ(alpha(*bm, 1, 0), 255);
    auto same = opaque(8, 8);
    round_corners(*same, 0);
    round_corners(*same, -3);
    EXPECT_EQ(alpha(*same, 0, 0), 255);
}

TEST(CornerRounding, ImagesSmallerThanTheRadiusStayInside) {
    // Run under the address sanitizer: no write may leave the pixel memory.
    for (auto [w, h] : {std::pair{0u, 0u}, {1u, 1u}, {2u, 2u}, {3u, 2u}, {1u, 9u}, {7u, 7u}}) {
        auto bm = opaque(w, h);
        round_corners(*bm, 4);
        // Half the shorter side must be at least 1 for rounding: 7x7 uses radius 3, 3x2 uses 1,
        // and 1x9 uses 0. The 0x0 bitmap has no pixel to read.
        if (w >= 2 && h >= 2) {
            EXPECT_LT(alpha(*bm, 0, 0), 255) << w << "x" << h;  // rounded with half the shorter side
        } else if (w > 0 && h > 0) {
            EXPECT_EQ(alpha(*bm, 0, 0), 255) << w << "x" << h;  // too small to round
        }
    }
}

TEST(LoadThumbnail, DecodesToBgraAndRoundsASmallImage) {
    auto png = system_api::testdata::png_3x2();
    // Radius 4 shrinks to 1 for the 3x2 picture, so its corner pixels become partly transparent
    // rather than clear.
    auto bm = load_thumbnail(png, 1, 4);
    ASSERT_TRUE(bm) << bm.error().display();
    EXPECT_EQ((*bm)->width, 3u);
    EXPECT_EQ((*bm)->height, 2u);
    EXPECT_TRUE((*bm)->dib_section);
    EXPECT_EQ((*bm)->bits[2], 255);  // red in the B, G, R, A order: R is byte 2
    EXPECT_LT(alpha(**bm, 0, 0), 255);
    auto plain = load_thumbnail(png, 0, 4);
    ASSERT_TRUE(plain);
    EXPECT_EQ(alpha(**plain, 0, 0), 255);
    std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
    EXPECT_FALSE(load_thumbnail(junk, 1, 4));
}

}  // namespace
}  // namespace vellora::tray::ui::image
