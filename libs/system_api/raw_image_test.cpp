#include "libs/system_api/raw_image.h"

#include <gtest/gtest.h>

#include <climits>

namespace vellora::system_api {
namespace {

using Bytes = std::vector<uint8_t>;

BitmapInfoHeader header(int32_t w, int32_t h, uint16_t bits) {
    BitmapInfoHeader hd;
    hd.width = w;
    hd.height = h;
    hd.bit_count = bits;
    return hd;
}

TEST(DibReader, BottomUp24BitDropsPaddingAndFlipsRows) {
    // stride 12: 9 pixel bytes and 3 padding bytes per row
    Bytes bits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE};
    auto img = image::raw_image_from_dib(header(3, 2, 24), bits);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->format, ColorFormat::Bgr);
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(img->data, (Bytes{11, 12, 13, 14, 15, 16, 17, 18, 19, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(DibReader, TopDown32BitKeepsRowOrder) {
    Bytes bits = {1, 2, 3, 4, 5, 6, 7, 8};
    auto img = image::raw_image_from_dib(header(1, -2, 32), bits);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->format, ColorFormat::Bgra);
    EXPECT_EQ(img->data, bits);
}

TEST(DibReader, RefusesOtherDepthsAndBadSizes) {
    struct Case {
        BitmapInfoHeader h;
        size_t bytes;
        const char* message;
    };
    const Case cases[] = {
        {header(2, 2, 16), 64, "Unsupported color format"},
        {header(2, 2, 8), 64, "Unsupported color format"},
        {header(3, 2, 24), 20, "Bitmap data is truncated"},  // needs 12 + 9
        {header(1, -2, 32), 7, "Bitmap data is truncated"},
        {header(-1, 2, 32), 64, "Invalid bitmap size"},
        {header(INT_MAX, INT_MIN, 32), 64, "Bitmap data is truncated"},
        {header(1, INT_MIN, 32), 64, "Bitmap data is truncated"},
    };
    for (const auto& c : cases) {
        Bytes bits(c.bytes, 0);
        auto img = image::raw_image_from_dib(c.h, bits);
        ASSERT_FALSE(img.ok()) << c.message;
        EXPECT_EQ(img.error().code, platform::E_FAIL);
        EXPECT_EQ(img.error().display(), c.message);
    }
    // The last row need not carry its padding; height 0 has no rows.
    EXPECT_TRUE(image::raw_image_from_dib(header(3, 2, 24), Bytes(21, 0)).ok());
    auto empty = image::raw_image_from_dib(header(5, 0, 32), {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->data.empty());
}

TEST(Normalize, ReordersAndUnpremultiplies) {
    struct Case {
        ColorFormat from;
        Bytes in;
        Bytes out;
        ColorFormat to;
    };
    const Case cases[] = {
        {ColorFormat::Bgra, {1, 2, 3, 4}, {3, 2, 1, 4}, ColorFormat::Rgba},
        {ColorFormat::Xrgb, {9, 1, 2, 3}, {1, 2, 3, 255}, ColorFormat::Rgba},
        {ColorFormat::Argb, {4, 1, 2, 3}, {1, 2, 3, 4}, ColorFormat::Rgba},
        {ColorFormat::Abgr, {4, 3, 2, 1}, {1, 2, 3, 4}, ColorFormat::Rgba},
        {ColorFormat::Rgbx, {1, 2, 3, 9}, {1, 2, 3, 255}, ColorFormat::Rgba},
        {ColorFormat::Xbgr, {9, 3, 2, 1}, {1, 2, 3, 255}, ColorFormat::Rgba},
        {ColorFormat::Bgrx, {3, 2, 1, 9}, {1, 2, 3, 255}, ColorFormat::Rgba},
        {ColorFormat::Rgbp, {100, 50, 0, 128}, {199, 100, 0, 128}, ColorFormat::Rgba},
        {ColorFormat::Bgrp, {0, 50, 100, 128}, {199, 100, 0, 128}, ColorFormat::Rgba},
        {ColorFormat::Pbgr, {128, 0, 50, 100}, {199, 100, 0, 128}, ColorFormat::Rgba},
        {ColorFormat::Prgb, {128, 100, 50, 0}, {199, 100, 0, 128}, ColorFormat::Rgba},
        {ColorFormat::Rgbp, {7, 8, 9, 0}, {7, 8, 9, 0}, ColorFormat::Rgba},      // alpha 0 keeps colour
        {ColorFormat::Rgbp, {200, 20, 0, 100}, {255, 51, 0, 100}, ColorFormat::Rgba},  // clamped
        {ColorFormat::Bgr, {1, 2, 3, 4, 5}, {3, 2, 1, 4, 5}, ColorFormat::Rgb},  // trailing bytes untouched
        {ColorFormat::Bgra, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 4, 5, 6}, ColorFormat::Rgba},
        {ColorFormat::Rgb, {1, 2, 3}, {1, 2, 3}, ColorFormat::Rgb},
    };
    for (const auto& c : cases) {
        RawImage img{c.in, 1, 1, c.from};
        image::normalize(img);
        EXPECT_EQ(img.data, c.out) << static_cast<int>(c.from);
        EXPECT_EQ(img.format, c.to);
    }
}

TEST(ToDynamicImage, ChecksTheBufferAgainstTheSize) {
    auto short_buf = image::to_dynamic_image(RawImage{Bytes(399, 0), 10, 10, ColorFormat::Rgba});
    ASSERT_FALSE(short_buf.ok());
    EXPECT_EQ(short_buf.error().message(), "Invalid image: Unable to create ImageBuffer");

    auto long_buf = image::to_dynamic_image(RawImage{Bytes(401, 0), 10, 10, ColorFormat::Rgba});
    ASSERT_TRUE(long_buf.ok());
    EXPECT_EQ(long_buf->kind, Image8::Kind::Rgba8);
    EXPECT_EQ(long_buf->data.size(), 401u);

    auto rgb = image::to_dynamic_image(RawImage{Bytes{1, 2, 3, 4, 5, 6}, 2, 1, ColorFormat::Bgr});
    ASSERT_TRUE(rgb.ok());
    EXPECT_EQ(rgb->kind, Image8::Kind::Rgb8);
    EXPECT_EQ(rgb->data, (Bytes{3, 2, 1, 6, 5, 4}));

    EXPECT_FALSE(image::to_dynamic_image(RawImage{Bytes(16, 0), UINT32_MAX, UINT32_MAX, ColorFormat::Rgba}).ok());
}

TEST(FitHeight, KeepsAspect) {
    EXPECT_EQ(image::fit_height(1000, 500, 480), 240u);
    EXPECT_EQ(image::fit_height(300, 500, 480), 500u);
    EXPECT_EQ(image::fit_height(480, 500, 480), 500u);
    EXPECT_EQ(image::fit_height(0, 500, 0), 500u);
    EXPECT_EQ(image::fit_height(4000000000u, 4000000000u, 3000000000u), 3000000000u);
}

}  // namespace
}  // namespace vellora::system_api
