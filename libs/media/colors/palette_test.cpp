/*
 * Checks the palette both through make_color_palette on encoded images and through quantize on raw
 * pixels. The direct calls expose boxes with a share of 0, which the packed palette drops, as well
 * as the sampling step and the filter limits.
 */
#include "libs/media/colors/palette.h"

#include <gtest/gtest.h>

#include "libs/media/colors/mmcq.h"
#include "libs/media/testing/fixtures.h"

namespace vellora::media::colors {
namespace {

using namespace vellora::media::testing;

// 4228121855 is 0xFC0404FF: red 252, green and blue 4, share 255. The channels are cell middles,
// hence not 255 and 0.
TEST(Palette, PureRed) {
    auto p = make_color_palette(png(40, 40, solid_rgba(40, 40, 255, 0, 0, 255)), "image/png", 10);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, std::vector<std::uint32_t>{4228121855u});
    Bytes px = solid_rgba(40, 40, 255, 0, 0, 255);
    auto q = quantize(px, PixelLayout::Rgba, 10, 10, true);
    ASSERT_TRUE(q);
    // Phase one makes 8 boxes and phase two adds one; a single colour leaves all but the first
    // empty.
    ASSERT_EQ(q->size(), 9u);
    EXPECT_EQ((*q)[0].share, 255);
    for (std::size_t i = 1; i < q->size(); ++i) EXPECT_EQ((*q)[i].share, 0);
}

// Alpha 124 and grey 251 lie just inside the filters. With no pixel counted, the one initial box
// is never cut, and its reversed bounds of 255 and 0 give the capped average 255.
TEST(Palette, FilteredImagesGiveAnEmptyPalette) {
    for (auto px : {solid_rgba(20, 20, 10, 10, 10, 124), solid_rgba(20, 20, 251, 251, 251, 255)}) {
        auto p = make_color_palette(png(20, 20, px), "image/png", 10);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->empty());
        auto q = quantize(px, PixelLayout::Rgba, 10, 10, true);
        ASSERT_TRUE(q);
        ASSERT_EQ(q->size(), 1u);
        EXPECT_EQ((*q)[0].r, 255);
        EXPECT_EQ((*q)[0].share, 0);
    }
}

// Each case is a one-pixel image, so the share of the first box tells whether that pixel was
// counted. The last case has one channel below 251 and must be kept.
TEST(Palette, FilterBounds) {
    struct Case {
        std::uint8_t r, g, b, a;
        bool counted;
    } cases[] = {{10, 10, 10, 125, true}, {250, 250, 250, 255, true}, {251, 251, 251, 255, false}, {251, 251, 250, 255, true}};
    for (const auto& c : cases) {
        Bytes px{c.r, c.g, c.b, c.a};
        auto q = quantize(px, PixelLayout::Rgba, 10, 10, true);
        ASSERT_TRUE(q);
        EXPECT_EQ((*q)[0].share != 0, c.counted) << int(c.r) << " " << int(c.a);
    }
}

TEST(Palette, SamplingStepCountsPixels) {
    // Rgb at quality 1: every third pixel; only those are red.
    Bytes px;
    for (int i = 0; i < 9; ++i) {
        bool sampled = i % 3 == 0;
        px.insert(px.end(), {std::uint8_t(sampled ? 255 : 0), 0, std::uint8_t(sampled ? 0 : 255)});
    }
    // The step is 1 * 3 pixels, so pixels 0, 3 and 6 are read. If every pixel were read, the six
    // blue ones would outnumber the three red.
    auto q = quantize(px, PixelLayout::Rgb, 1, 2, true);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[0].r, 252);
    EXPECT_EQ((*q)[0].b, 4);
}

TEST(Palette, Preconditions) {
    Bytes px{1, 2, 3, 255};
    auto a = quantize(px, PixelLayout::Rgba, 0, 10, true);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text, "assertion failed: quality > 0 && quality <= 10");
    auto b = quantize(px, PixelLayout::Rgba, 10, 1, true);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text, "assertion failed: max_colors > 1");
    // The bad colour count is noticed only after decoding, so the file has to be a valid PNG to
    // reach this error.
    auto c = make_color_palette(png(2, 2, pattern_rgba(2, 2)), "image/png", 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Color extract error: 'assertion failed: max_colors > 1'");
}

// The same bytes are decoded under two type names, so a difference can come only from the ranking
// in phase two. The picture mixes large flat areas with wide gradients to make count and count
// times volume disagree.
TEST(Palette, PhaseTwoOrderFollowsTheType) {
    // Many colours of different populations and spreads.
    const std::uint32_t w = 160, h = 120;
    Bytes px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* o = &px[(std::size_t(y) * w + x) * 4];
            o[0] = std::uint8_t(x < 100 ? x * 2 : 240);
            o[1] = std::uint8_t(y < 30 ? 20 : (x * y) % 256);
            o[2] = std::uint8_t(y * 2);
            o[3] = 255;
        }
    Bytes file = png(w, h, px);
    auto as_png = make_color_palette(file, "image/png", 10);
    auto as_jpeg = make_color_palette(file, "image/jpeg", 10);
    ASSERT_TRUE(as_png);
    ASSERT_TRUE(as_jpeg);
    EXPECT_LE(as_png->size(), 9u);
    EXPECT_LE(as_jpeg->size(), 9u);
    EXPECT_NE(*as_png, *as_jpeg);
    // The quantiser alone shows the same split.
    auto pop = quantize(px, PixelLayout::Rgba, 10, 10, true);
    auto vol = quantize(px, PixelLayout::Rgba, 10, 10, false);
    ASSERT_TRUE(pop && vol);
    std::vector<std::uint32_t> a, b;
    // Packs as the palette does but keeps boxes with a share of 0.
    for (auto c : *pop) a.push_back(std::uint32_t(c.r) << 24 | c.g << 16 | c.b << 8 | c.share);
    for (auto c : *vol) b.push_back(std::uint32_t(c.r) << 24 | c.g << 16 | c.b << 8 | c.share);
    EXPECT_NE(a, b);
}

// The same undecodable bytes give a different error kind for each type, which shows which decoder
// was chosen.
TEST(Palette, WebPAndDecodeErrors) {
    auto w = make_color_palette(webp_animated(8, 8, 2), "image/webp", 10);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, std::vector<std::uint32_t>{4228121855u});
    auto bad = make_color_palette(to_bytes("nothing"), "image/webp", 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, MediaError::Kind::WebP);
    auto bad2 = make_color_palette(to_bytes("nothing"), "image/png", 10);
    ASSERT_FALSE(bad2);
    EXPECT_EQ(bad2.error().kind, MediaError::Kind::Image);
}

}  // namespace
}  // namespace vellora::media::colors
