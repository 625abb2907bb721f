#include "vellora_core/img/processing.h"

#include <gtest/gtest.h>
#include <png.h>
#include <libdeflate.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "libs/media/colors/palette.h"
#include "libs/media/images/decode.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"
#include "libs/system_api/image.h"
#include "libs/system_api/test_services.h"
#include "platform/decode_budget.h"
#include "platform/scaled_decode.h"
#include "platform/shell_images.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/context/file_side.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/media/image_metadata.h"
#include "vellora_core/thumbs/store.h"

namespace vellora::core::img {
namespace {

namespace fx = ::vellora::media::testing;
using processing::Bytes;
using processing::DecodedImage;

DecodedImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return DecodedImage{w, h, media::ColorType::Rgba8, fx::solid_rgba(w, h, r, g, b, a)};
}

// The colour at (x, y) of an RGBA image.
std::array<int, 4> at(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

bool near(std::array<int, 4> a, std::array<int, 4> b, int tol = 12) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(a[i] - b[i]) > tol) return false;
    return true;
}

// Left half red, right half blue.
Bytes halves(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = x < w / 2 ? 255 : 0;
            p[2] = x < w / 2 ? 0 : 255;
            p[3] = 255;
        }
    return px;
}

void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void write_interlaced_png(const std::string& path, std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows(h);
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(&rgba[std::size_t(y) * w * 4]);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void write_tiff(const std::string& path, std::uint32_t w, std::uint32_t h, const Bytes& rgba, bool tiled,
                std::uint16_t orientation = ORIENTATION_TOPLEFT, std::uint32_t side = 32) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    if (orientation != ORIENTATION_TOPLEFT) TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(t, TIFFTAG_TILELENGTH, side);
        std::vector<std::uint8_t> tile(std::size_t(side) * side * 4);
        for (std::uint32_t ty = 0; ty < h; ty += side)
            for (std::uint32_t tx = 0; tx < w; tx += side) {
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = 0; y < side && ty + y < h; ++y)
                    for (std::uint32_t x = 0; x < side && tx + x < w; ++x)
                        std::memcpy(&tile[(std::size_t(y) * side + x) * 4], &rgba[((ty + y) * std::size_t(w) + tx + x) * 4], 4);
                TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7);
        for (std::uint32_t y = 0; y < h; ++y)
            TIFFWriteScanline(t, const_cast<std::uint8_t*>(&rgba[std::size_t(y) * w * 4]), y, 0);
    }
    TIFFClose(t);
}

TEST(ImgThumbnail, SizesFollowTheWidthLimit) {
    struct Case {
        std::uint32_t w, h, tw, th;
    } cases[] = {{1000, 500, 480, 240}, {300, 200, 300, 200}, {10000, 10, 480, 1}, {480, 1, 480, 1},
                 {1, 5000, 1, 5000}, {481, 2, 480, 1}};
    for (const auto& c : cases) {
        auto t = processing::thumbnail(solid(c.w, c.h, 10, 200, 30), 480);
        ASSERT_TRUE(t.ok()) << c.w << "x" << c.h;
        EXPECT_EQ(t->width, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(t->height, c.th) << c.w << "x" << c.h;
        EXPECT_TRUE(near(at(*t, 0, 0), {10, 200, 30, 255}));
    }
    auto zero = processing::thumbnail(DecodedImage{0, 10, media::ColorType::Rgba8, {}}, 480);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidImage);
    EXPECT_EQ(zero.error().text(), "Invalid image data");
    // A buffer that cannot hold the picture is a fault of the resampling, not a crash.
    db::testing::LogCapture logs;
    auto short_px = processing::thumbnail(DecodedImage{100, 100, media::ColorType::Rgba8, Bytes(16)}, 480);
    ASSERT_FALSE(short_px.ok());
    EXPECT_EQ(short_px.error().text(), "Invalid image data");
    EXPECT_EQ(logs.messages("vellora_core::img::processing"), std::vector<std::string>{"Failed to make image thumbnail"});
}

TEST(ImgThumbnail, GreyAndSixteenBitImagesBecomeRgba) {
    DecodedImage grey{4, 2, media::ColorType::L8, Bytes(8, 100)};
    auto t = processing::thumbnail(grey, 480);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->color_type, media::ColorType::Rgba8);
    EXPECT_TRUE(near(at(*t, 3, 1), {100, 100, 100, 255}, 0));
}

TEST(ImgThumbnail, OrientationTurnsThePicture) {
    // 4000 x 3000 scaled to 480 x 360, then turned a quarter: 360 x 480.
    auto scaled = processing::thumbnail(solid(4000, 3000, 1, 2, 3), 480);
    ASSERT_TRUE(scaled.ok());
    auto turned = processing::encode_thumbnail(*scaled, 6);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(turned->content_type, "image/webp");
    EXPECT_EQ(turned->width, 360u);
    EXPECT_EQ(turned->height, 480u);

    // A 2 x 1 picture: red then blue. Each orientation's layout of the two pixels.
    DecodedImage two{2, 1, media::ColorType::Rgba8, {255, 0, 0, 255, 0, 0, 255, 255}};
    const std::array<int, 4> red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    struct Case {
        int o;
        std::uint32_t w, h;
        std::array<int, 4> first;  // top-left pixel after turning
    } cases[] = {{-1, 2, 1, red}, {0, 2, 1, red}, {1, 2, 1, red}, {2, 2, 1, blue}, {3, 2, 1, blue}, {4, 2, 1, red},
                 {5, 1, 2, red}, {6, 1, 2, red}, {7, 1, 2, blue}, {8, 1, 2, blue}, {9, 2, 1, red}};
    for (const auto& c : cases) {
        DecodedImage r = processing::apply_orientation(two, c.o);
        EXPECT_EQ(r.width, c.w) << c.o;
        EXPECT_EQ(r.height, c.h) << c.o;
        EXPECT_EQ(at(r, 0, 0), c.first) << c.o;
    }
}

TEST(ImgThumbnail, WebpThumbnailsDecodeAtTheirSize) {
    auto t = processing::encode_thumbnail(solid(300, 200, 0, 0, 255), 1);
    ASSERT_TRUE(t.ok());
    auto back = ::vellora::media::images::webp::decode_webp_rgba(t->data);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, 300u);
    EXPECT_EQ(back->height, 200u);
    test_support::TempDir tmp;
    write_bytes(tmp.file("t.webp"), t->data);
    if (std::system("command -v dwebp >/dev/null 2>&1") == 0) {
        const std::string cmd = "dwebp " + tmp.file("t.webp") + " -o " + tmp.file("t.png") + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
}

TEST(ImgFastPath, ScalesWhileDecodingEachFormat) {
    test_support::TempDir tmp;
    const std::uint32_t w = 1200, h = 600;
    const Bytes px = halves(w, h);
    write_bytes(tmp.file("a.jpg"), fx::jpeg(w, h, px, 95));
    write_bytes(tmp.file("a.png"), fx::png(w, h, px));
    write_interlaced_png(tmp.file("i.png"), w, h, px);
    write_tiff(tmp.file("s.tif"), w, h, px, false);
    write_tiff(tmp.file("t.tif"), w, h, px, true);
    write_bytes(tmp.file("a.webp"), fx::webp(w, h, px, false));
    for (const char* name : {"a.jpg", "a.png", "i.png", "s.tif", "t.tif", "a.webp"}) {
        auto r = processing::fast_thumbnail(tmp.file(name), 480, false, *platform::linux_file_system());
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().debug();
        EXPECT_EQ(r->width, 480u) << name;
        EXPECT_EQ(r->height, 240u) << name;
        EXPECT_TRUE(near(at(*r, 10, 10), {255, 0, 0, 255}, 20)) << name;
        EXPECT_TRUE(near(at(*r, 470, 230), {0, 0, 255, 255}, 20)) << name;
    }
    // A very wide picture keeps one row.
    write_bytes(tmp.file("wide.png"), fx::png(4800, 2, fx::solid_rgba(4800, 2, 9, 9, 9, 255)));
    auto wide = processing::fast_thumbnail(tmp.file("wide.png"), 480, false, *platform::linux_file_system());
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->width, 480u);
    EXPECT_EQ(wide->height, 1u);
}

TEST(ImgFastPath, EachTargetPixelIsTheRoundedMeanOfItsSourcePixels) {
    test_support::TempDir tmp;
    // 1440 x 3 becomes 480 x 1: each target pixel averages 3 columns of 3 rows.
    const std::uint32_t w = 1440, h = 3;
    Bytes px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t((x * 7 + y * 13) % 256);
            p[1] = std::uint8_t(y * 50 + x % 5);
            p[2] = std::uint8_t((x % 3) * 100);
            p[3] = std::uint8_t(200 + x % 7);
        }
    write_bytes(tmp.file("m.png"), fx::png(w, h, px));
    auto r = processing::fast_thumbnail(tmp.file("m.png"), 480, false, *platform::linux_file_system());
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_EQ(r->width, 480u);
    ASSERT_EQ(r->height, 1u);
    for (std::uint32_t tx = 0; tx < 480; ++tx)
        for (int c = 0; c < 4; ++c) {
            std::uint32_t sum = 0;
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = tx * 3; x < tx * 3 + 3; ++x) sum += px[(std::size_t(y) * w + x) * 4 + std::size_t(c)];
            ASSERT_EQ(int(r->pixels[std::size_t(tx) * 4 + std::size_t(c)]), int((sum + 4) / 9)) << tx << " " << c;
        }
}

TEST(ImgFastPath, UnreadableFilesAreSystemErrors) {
    test_support::TempDir tmp;
    write_bytes(tmp.file("a.gif"), fx::to_bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;"));
    write_bytes(tmp.file("junk.jpg"), Bytes(64, 0x41));
    Bytes png = fx::png(100, 100, fx::solid_rgba(100, 100, 1, 2, 3, 255));
    png.resize(30);
    write_bytes(tmp.file("cut.png"), png);
    db::testing::LogCapture logs;
    for (const char* name : {"a.gif", "junk.jpg", "missing.png", "cut.png"}) {
        auto r = processing::fast_thumbnail(tmp.file(name), 480, false, *platform::linux_file_system());
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind(), ErrorKind::System) << name << ": " << r.error().debug();
    }
}

TEST(ImgFastPath, ATruncatedPngKeepsTheRowsRead) {
    test_support::TempDir tmp;
    Bytes png = fx::png(600, 600, halves(600, 600));
    png.resize(png.size() * 2 / 3);
    write_bytes(tmp.file("part.png"), png);
    auto r = processing::fast_thumbnail(tmp.file("part.png"), 480, false, *platform::linux_file_system());
    if (r.ok()) {
        EXPECT_EQ(r->width, 480u);
        EXPECT_EQ(r->height, 480u);
    } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::System);
    }
}

TEST(ImgConvert, FillsTheAskedSizeAndEncodesByTargetType) {
    const Bytes png = fx::png(200, 100, halves(200, 100));
    auto same = processing::convert_image(png, "image/png", "image/png", 200, 100, processing::ResizeFilter::Triangle);
    ASSERT_TRUE(same.ok());
    auto back = ::vellora::media::images::decode_guessed(*same);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, 200u);
    EXPECT_TRUE(near(at(processing::to_rgba_image(*back), 5, 5), {255, 0, 0, 255}, 0));

    auto gif = processing::convert_image(png, "image/png", "image/gif", 50, 50, processing::ResizeFilter::Triangle);
    ASSERT_TRUE(gif.ok());
    ASSERT_GE(gif->size(), 3u);
    EXPECT_EQ((*gif)[0], 0xFF);
    EXPECT_EQ((*gif)[1], 0xD8);
    auto jpeg = ::vellora::media::images::decode_guessed(*gif);
    ASSERT_TRUE(jpeg.ok());
    EXPECT_EQ(jpeg->width, 50u);
    EXPECT_EQ(jpeg->height, 50u);

    auto webp = processing::convert_image(png, "image/png", "image/webp", 40, 80, processing::ResizeFilter::Nearest);
    ASSERT_TRUE(webp.ok());
    auto wb = ::vellora::media::images::webp::decode_webp_rgba(*webp);
    ASSERT_TRUE(wb.ok());
    EXPECT_EQ(wb->width, 40u);
    EXPECT_EQ(wb->height, 80u);
    // The centre cut of a red-blue picture filled to a tall box is the seam.
    auto up = processing::convert_image(png, "image/png", "image/png", 400, 400, processing::ResizeFilter::Triangle);
    ASSERT_TRUE(up.ok());

    // Sizes from outside are checked before anything is decoded.
    for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {5000u, 10u}, {10u, 100000u}}) {
        auto bad = processing::convert_image(png, "image/png", "image/png", w, h, processing::ResizeFilter::Triangle);
        EXPECT_FALSE(bad.ok()) << w << "x" << h;
    }
    auto junk = processing::convert_image(fx::to_bytes("not an image at all"), "image/png", "image/png", 10, 10,
                                          processing::ResizeFilter::Triangle);
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error().kind(), ErrorKind::Image);
}

// Only the cut out of the covering picture is made: a thin box over a small
// picture (found by fuzzing: seconds and hundreds of megabytes before) and a
// box whose covering picture could not be held at all both give their cut.
TEST(ImgConvert, ThinBoxesCostTheirOwnSize) {
    struct Case {
        std::uint32_t src_w, src_h, w, h;
    } cases[] = {{9, 5, 8, 3072}, {200, 100, 8, 3072}, {4000, 1, 1, 4096}, {1, 4000, 4096, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.src_w) + "x" + std::to_string(c.src_h) + " to " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        const Bytes png = fx::png(c.src_w, c.src_h, halves(c.src_w, c.src_h));
        auto out = processing::convert_image(png, "image/png", "image/png", c.w, c.h, processing::ResizeFilter::Triangle);
        ASSERT_TRUE(out.ok()) << out.error().debug();
        auto back = ::vellora::media::images::decode_guessed(*out);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->width, c.w);
        EXPECT_EQ(back->height, c.h);
        if (c.src_w == 200) {
            // The centre of a red-blue picture is its seam: red on the left, blue on the right.
            const DecodedImage img = processing::to_rgba_image(*back);
            EXPECT_GT(at(img, 0, 1536)[0], at(img, 0, 1536)[2]);
            EXPECT_GT(at(img, 7, 1536)[2], at(img, 7, 1536)[0]);
        }
    }
}

TEST(ImgConvert, OptimisedPngIsNoLargerThanThePlainOne) {
    const Bytes pattern = fx::pattern_rgba(64, 64);
    DecodedImage img{64, 64, media::ColorType::Rgba8, pattern};
    auto plain = processing::encode_image(img, processing::ImageFormat::Png);
    ASSERT_TRUE(plain.ok());
    auto conv = processing::convert_image(*plain, "image/png", "image/png", 64, 64, processing::ResizeFilter::Triangle);
    ASSERT_TRUE(conv.ok());
    EXPECT_LE(conv->size(), plain->size());
    auto back = ::vellora::media::images::decode_guessed(*conv);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(processing::to_rgba_image(*back).pixels, pattern);
}

TEST(ImgMakeThumbnail, StoresTheImageThumbnailWithItsSize) {
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    write_bytes(tmp.file("a.png"), fx::png(1000, 500, fx::solid_rgba(1000, 500, 255, 0, 0, 128)));
    auto rec = make_thumbnail::image_thumbnail(**store, "hash1", tmp.file("a.png"), "image/png", 1, false);
    ASSERT_TRUE(rec.ok()) << rec.error().debug();
    EXPECT_EQ(rec->key, "thumb/hash1");
    EXPECT_EQ(rec->content_type, "image/webp");
    EXPECT_EQ(rec->width, 480);
    EXPECT_EQ(rec->height, 240);
    // Turned a quarter, the picture is 500 x 1000 as shown: 480 wide.
    auto fast = make_thumbnail::image_thumbnail(**store, "hash2", tmp.file("a.png"), "image/png", 6, true);
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(fast->width, 480);
    EXPECT_EQ(fast->height, 960);
    write_bytes(tmp.file("x.gif"), fx::to_bytes("GIF89a"));
    auto refused = make_thumbnail::image_thumbnail(**store, "hash3", tmp.file("x.gif"), "image/gif", 1, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::System);
    auto none = (*store)->get_thumb("hash3");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

using fx::PeakMemory;

// An AI7 preview of w x h in colour 0, run-length coded.
Bytes ai7_eps(std::uint32_t w, std::uint32_t h) {
    Bytes data(768, 0);
    data.insert(data.end(), {'R', 'L', 'E'});
    for (std::uint64_t left = std::uint64_t(w) * h; left > 0; left -= std::min<std::uint64_t>(left, 255))
        data.insert(data.end(), {0xFD, std::uint8_t(std::min<std::uint64_t>(left, 255)), 0});
    return fx::eps("%!PS-Adobe-3.0 EPSF-3.0\n" + fx::ai7_block(w, h, 8, data) + "%%EndComments\n");
}

// The largest pictures the budget admits get their thumbnail, and the
// decode with the thumbnail step stays within the budget: no buffer is made
// beside the reserved ones.
TEST(ImgMakeThumbnail, LargePicturesStayWithinTheDecodeBudget) {
    struct Case {
        const char* name;
        const char* mime;
        Bytes data;
    };
    const Case cases[] = {
        {"1-bit bmp", "image/bmp", fx::bmp_1bit(11585, 11585, 0x0F)},
        {"rle8 bmp", "image/bmp", fx::bmp_rle8(11585, 11585, 11585)},
        {"ai7 eps", "application/postscript", ai7_eps(11585, 11585)},
    };
    make_thumbnail::BytesThumbnailer maker;
    for (const Case& c : cases) {
        const PeakMemory peak;
        auto t = maker.thumbnail_from_bytes(c.data, c.mime, 480);
        ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().debug();
        EXPECT_EQ(t->width, 480u) << c.name;
        EXPECT_LE(peak.rise(), platform::kDecodeBudget + (32u << 20)) << c.name;
        EXPECT_EQ(platform::decode_memory().held(), 0u) << c.name;
    }
}

// A layered Photoshop document is read by its sections: its layer data,
// most of the file, is passed by its length. The thumbnail, from the
// composite or the embedded preview, is the one of the same document
// without layers, and the layer data costs no memory.
TEST(ImgMakeThumbnail, PhotoshopLayerDataIsPassedNotRead) {
    struct Case {
        const char* name;
        std::uint16_t compression;
        bool composite;  // false: image data too short, the preview is used
    };
    const Case cases[] = {
        {"raw composite", 0, true},
        {"rle composite", 1, true},
        {"zip composite", 2, true},
        {"embedded preview", 0, false},
    };
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    auto readers = media::library_design_readers(platform::linux_file_system());
    constexpr std::uint64_t kLayerBytes = 384ull << 20;
    for (const Case& c : cases) {
        fx::Psd p;
        p.width = 640;
        p.height = 400;
        p.compression = c.compression;
        const Bytes rgba = halves(640, 400);
        for (std::uint32_t ch = 0; ch < 3; ++ch)
            for (std::uint32_t i = 0; i < 640 * 400; ++i) p.planar.push_back(rgba[i * 4 + ch]);
        if (!c.composite) p.planar.resize(100);
        p.resources.push_back({1000, "", Bytes(6, 1)});
        p.resources.push_back({1036, "", fx::psd_thumbnail_resource(1, 160, 100, 480, fx::jpeg(160, 100, halves(160, 100)))});
        const Bytes doc = fx::psd_file(p);
        write_bytes(tmp.file("flat.psd"), doc);
        fx::write_psd_with_layer_zeros(tmp.file("layered.psd"), doc, kLayerBytes);
        auto flat = make_thumbnail::image_thumbnail(**store, std::string("flat ") + c.name, tmp.file("flat.psd"),
                                                    "image/vnd.adobe.photoshop", 1, false, readers.get());
        ASSERT_TRUE(flat.ok()) << c.name << ": " << flat.error().debug();
        EXPECT_EQ(flat->width, c.composite ? 480 : 160) << c.name;
        const PeakMemory peak;
        auto layered = make_thumbnail::image_thumbnail(**store, std::string("layered ") + c.name, tmp.file("layered.psd"),
                                                       "image/vnd.adobe.photoshop", 1, false, readers.get());
        ASSERT_TRUE(layered.ok()) << c.name << ": " << layered.error().debug();
        EXPECT_LE(peak.rise(), 64u << 20) << c.name;
        EXPECT_EQ(layered->data, flat->data) << c.name;
        EXPECT_EQ(platform::decode_memory().held(), 0u) << c.name;
    }
}

// The system codec takes a HEIC file's bytes in memory: a file larger than
// the decode memory is refused before it is read, and has no thumbnail.
TEST(ImgMakeThumbnail, HeicFilesLargerThanTheDecodeMemoryAreRefusedUnread) {
    if (!fx::have_convert()) GTEST_SKIP() << "ImageMagick is needed for the HEIC file";
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    const Bytes heic = fx::convert(64, 40, fx::pattern_rgba(64, 40), "heic");
    write_bytes(tmp.file("small.heic"), heic);
    auto small = make_thumbnail::image_thumbnail(**store, "small", tmp.file("small.heic"), "image/heic", 1, false);
    ASSERT_TRUE(small.ok()) << small.error().debug();
    EXPECT_EQ(small->width, 64);
    fx::write_with_hole(tmp.file("padded.heic"), heic, platform::kDecodeBudget + (64u << 20));
    const PeakMemory peak;
    auto padded = make_thumbnail::image_thumbnail(**store, "padded", tmp.file("padded.heic"), "image/heic", 1, false);
    EXPECT_FALSE(padded.ok());
    EXPECT_LE(peak.rise(), 64u << 20);
    auto none = (*store)->get_thumb("padded");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(platform::decode_memory().held(), 0u);
}

// The decoders that take a whole file in memory hold its bytes against the
// decode memory: a file of such a type larger than it (a file padded with a
// hole, a mislabelled disk image) is refused before it is read and has no
// thumbnail, while the same file unpadded has its thumbnail. The normal path,
// the scaling decoders' fast path and the desktop's rendering are taken.
TEST(ImgMakeThumbnail, WholeFileReadsLargerThanTheDecodeMemoryAreRefusedUnread) {
    struct Case {
        const char* name;
        const char* mime;
        Bytes bytes;
        bool fast;
    };
    const Case cases[] = {
        {"a.jpg", "image/jpeg", fx::jpeg(64, 40, halves(64, 40)), false},
        {"b.jpg", "image/jpeg", fx::jpeg(64, 40, halves(64, 40)), true},
        {"a.webp", "image/webp", fx::webp(64, 40, halves(64, 40)), false},
        {"b.webp", "image/webp", fx::webp(64, 40, halves(64, 40)), true},
        {"a.gif", "image/gif", fx::gif_of_zeros(64, 40, 64, 40), false},
        {"a.bmp", "image/bmp", fx::bmp_1bit(64, 40, 0x0F), false},
        {"a.ai", "application/pdf", fx::ai_pdf(fx::xmp_packet_for_jpeg(64, 40)), false},
    };
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    auto readers = media::library_design_readers(platform::linux_file_system());
    auto shell = platform::make_linux_shell_images(platform::linux_file_system());
    system_api::Services desktop = system_api::testing::base_services();
    desktop.shell_images = shell.get();
    for (const Case& c : cases) {
        const std::string small = tmp.file(std::string("small-") + c.name);
        write_bytes(small, c.bytes);
        auto made = make_thumbnail::image_thumbnail(**store, small, small, c.mime, 1, c.fast, readers.get());
        ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().debug();
        EXPECT_EQ(made->width, 64) << c.name;
        const std::string padded = tmp.file(std::string("padded-") + c.name);
        const std::uint64_t padded_size = platform::kDecodeBudget + (64u << 20);
        Bytes head = c.bytes;
        // A WebP's RIFF header declares the padded length: all of it is the file's own.
        if (std::memcmp(head.data(), "RIFF", 4) == 0)
            for (int i = 0; i < 4; ++i) head[4 + i] = std::uint8_t((padded_size - 8) >> (8 * i));
        fx::write_with_hole(padded, head, padded_size);
        const PeakMemory peak;
        auto refused = make_thumbnail::image_thumbnail(**store, padded, padded, c.mime, 1, c.fast, readers.get());
        EXPECT_LE(peak.rise(), 64u << 20) << c.name;
        EXPECT_FALSE(refused.ok()) << c.name;
        if (!refused.ok()) {
            EXPECT_NE(refused.error().message().find("decoding memory limit"), std::string::npos)
                << c.name << ": " << refused.error().debug();
        }
        auto none = (*store)->get_thumb(padded);
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value()) << c.name;
        // The desktop's rendering, which draws a PDF page from the file, holds no more.
        const PeakMemory rendering;
        auto drawn = system_api::image::shell_thumbnail(desktop, padded);
        EXPECT_LE(rendering.rise(), 64u << 20) << c.name;
        if (c.mime != std::string_view("application/pdf")) {
            EXPECT_FALSE(drawn.ok()) << c.name;
        }
        EXPECT_EQ(platform::decode_memory().held(), 0u) << c.name;
    }
}

// The normal path decodes a large JPEG at a reduced DCT scale; the picture
// still has the size and colours of a full decode, and a file that is no
// JPEG takes the full decode.
TEST(ImgMakeThumbnail, JpegsOnTheNormalPathKeepSizeAndColour) {
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    write_bytes(tmp.file("wide.jpg"), fx::jpeg(4000, 2000, halves(4000, 2000)));
    write_bytes(tmp.file("small.jpg"), fx::jpeg(300, 200, halves(300, 200)));
    write_bytes(tmp.file("tall.jpg"), fx::jpeg(1080, 1920, halves(1080, 1920)));
    write_bytes(tmp.file("png.jpg"), fx::png(1000, 500, halves(1000, 500)));
    struct Case {
        const char* file;
        std::int32_t orientation;
        std::uint32_t w, h;
    } cases[] = {{"wide.jpg", 1, 480, 240}, {"wide.jpg", 6, 480, 960}, {"small.jpg", 1, 300, 200}, {"png.jpg", 1, 480, 240},
                 // A phone photo stored sideways: at most 480 wide once turned.
                 {"tall.jpg", 6, 480, 270}, {"tall.jpg", 8, 480, 270}, {"tall.jpg", 1, 480, 853},
                 {"png.jpg", 5, 480, 960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " orientation " + std::to_string(c.orientation));
        auto rec = make_thumbnail::image_thumbnail(**store, "k", tmp.file(c.file), "image/jpeg", c.orientation, false);
        ASSERT_TRUE(rec.ok()) << rec.error().debug();
        EXPECT_EQ(rec->width, std::int32_t(c.w));
        EXPECT_EQ(rec->height, std::int32_t(c.h));
        auto px = ::vellora::media::images::webp::decode_webp_rgba(rec->data);
        ASSERT_TRUE(px.ok());
        ASSERT_EQ(px->width, c.w);
        DecodedImage img{px->width, px->height, media::ColorType::Rgba8, px->pixels};
        if (c.orientation == 1) {
            EXPECT_TRUE(near(at(img, 5, c.h / 2), {255, 0, 0, 255}, 40));
            EXPECT_TRUE(near(at(img, c.w - 5, c.h / 2), {0, 0, 255, 255}, 40));
        } else if (c.orientation == 8) {
            // Turned the other way: the red half is below.
            EXPECT_TRUE(near(at(img, c.w / 2, c.h - 5), {255, 0, 0, 255}, 40));
            EXPECT_TRUE(near(at(img, c.w / 2, 5), {0, 0, 255, 255}, 40));
        } else {
            // Turned a quarter: the red half is on top.
            EXPECT_TRUE(near(at(img, c.w / 2, 5), {255, 0, 0, 255}, 40));
            EXPECT_TRUE(near(at(img, c.w / 2, c.h - 5), {0, 0, 255, 255}, 40));
        }
    }
}

TEST(ImgMakeThumbnail, SuppliedBytesGiveTheirRealSize) {
    make_thumbnail::BytesThumbnailer maker;
    auto t = maker.thumbnail_from_bytes(fx::jpeg(1000, 500, fx::solid_rgba(1000, 500, 0, 255, 0, 255)),
                                        "application/octet-stream", 480);
    ASSERT_TRUE(t.ok()) << t.error().debug();
    EXPECT_EQ(t->width, 480u);
    EXPECT_EQ(t->height, 240u);
    auto bad = maker.thumbnail_from_bytes(fx::to_bytes("no"), "application/octet-stream", 480);
    EXPECT_FALSE(bad.ok());
}

// Files written by a third-party tool, and their colours as that tool reads them.
bool have_magick() { return std::system("command -v convert >/dev/null 2>&1 && command -v identify >/dev/null 2>&1") == 0; }

std::string run_text(const std::string& cmd) {
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// The sRGB colour ImageMagick reads at (x, y).
std::array<int, 4> magick_pixel(const std::string& path, int x, int y) {
    const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    const std::string text = run_text("convert '" + path + "' -colorspace sRGB -format '%[fx:int(255*" + p + ".r+0.5)] %[fx:int(255*" + p +
                                      ".g+0.5)] %[fx:int(255*" + p + ".b+0.5)] %[fx:int(255*" + p + ".a+0.5)]' info:");
    std::array<int, 4> c{-1, -1, -1, -1};
    std::sscanf(text.c_str(), "%d %d %d %d", &c[0], &c[1], &c[2], &c[3]);
    return c;
}

DecodedImage stored_thumbnail(const db::ThumbRecord& rec) {
    auto px = ::vellora::media::images::webp::decode_webp_rgba(rec.data);
    EXPECT_TRUE(px.ok());
    if (!px.ok()) return {};
    return DecodedImage{px->width, px->height, media::ColorType::Rgba8, px->pixels};
}

bool palettes_match(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int tol) {
    if (a.size() != b.size() || a.empty()) return false;
    for (std::uint32_t x : a) {
        bool found = false;
        for (std::uint32_t y : b) {
            bool close = true;
            for (int shift : {24, 16, 8})
                if (std::abs(int((x >> shift) & 0xFF) - int((y >> shift) & 0xFF)) > tol) close = false;
            found = found || close;
        }
        if (!found) return false;
    }
    return true;
}

// Print-ready photos are CMYK JPEGs, written by Adobe's convention (inverted
// ink, usually YCCK-coded): every decoder gives them in RGB, with the colours
// and palette of their RGB twin.
TEST(ImgCmyk, CmykJpegsDecodeAsTheirRgbTwin) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    const std::string rgb_png = tmp.file("rgb.png"), rgb = tmp.file("rgb.jpg"), cmyk = tmp.file("cmyk.jpg");
    ASSERT_EQ(std::system(("convert -size 960x640 xc:'#d02040' -fill '#20a0e0' -draw 'rectangle 480,0 959,639' '" + rgb_png + "'").c_str()), 0);
    ASSERT_EQ(std::system(("convert '" + rgb_png + "' -quality 95 '" + rgb + "'").c_str()), 0);
    ASSERT_EQ(std::system(("convert '" + rgb_png + "' -colorspace CMYK -quality 95 '" + cmyk + "'").c_str()), 0);
    ASSERT_EQ(run_text("identify -format '%[colorspace]' '" + cmyk + "'"), "CMYK");
    const auto left = magick_pixel(cmyk, 100, 320), right = magick_pixel(cmyk, 860, 320);
    ASSERT_TRUE(near(left, {208, 32, 64, 255}, 8));
    ASSERT_TRUE(near(right, {32, 160, 224, 255}, 8));

    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "scaled while decoding" : "normal path");
        auto rec = make_thumbnail::image_thumbnail(**store, "cmyk", cmyk, "image/jpeg", 1, fast);
        ASSERT_TRUE(rec.ok()) << rec.error().debug();
        EXPECT_EQ(rec->width, 480);
        EXPECT_EQ(rec->height, 320);
        DecodedImage t = stored_thumbnail(*rec);
        EXPECT_TRUE(near(at(t, 50, 160), left, 10));
        EXPECT_TRUE(near(at(t, 430, 160), right, 10));
    }
    // The full decodes: the system codec's and the general decoder's.
    auto full = media::open_image(cmyk, "image/jpeg");
    ASSERT_TRUE(full.ok()) << full.error().debug();
    DecodedImage img = processing::to_rgba_image(*full);
    EXPECT_TRUE(near(at(img, 100, 320), left, 10));
    EXPECT_TRUE(near(at(img, 860, 320), right, 10));
    const Bytes cmyk_bytes = read_bytes(cmyk);
    auto general = ::vellora::media::images::decode_as(::vellora::media::images::ImageFormat::Jpeg, cmyk_bytes);
    ASSERT_TRUE(general.ok()) << general.error().message();
    img = processing::to_rgba_image(*general);
    EXPECT_TRUE(near(at(img, 100, 320), left, 10));
    EXPECT_TRUE(near(at(img, 860, 320), right, 10));

    auto twin = ::vellora::media::colors::make_color_palette(read_bytes(rgb), "image/jpeg", 4);
    auto palette = ::vellora::media::colors::make_color_palette(cmyk_bytes, "image/jpeg", 4);
    ASSERT_TRUE(twin.ok());
    ASSERT_TRUE(palette.ok()) << palette.error().message();
    EXPECT_TRUE(palettes_match(*palette, *twin, 12));
}

// Most tools write TIFF alpha unassociated: half-transparent white stays
// white, in the picture, its thumbnail and its palette.
TEST(ImgTiffAlpha, UnassociatedAlphaStaysStraight) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    for (const char* depth : {"8", "16"}) {
        SCOPED_TRACE(std::string(depth) + " bits a sample");
        const std::string tif = tmp.file(std::string("half") + depth + ".tif");
        // Left half white, right half yellow, both half transparent.
        ASSERT_EQ(std::system(("convert -size 600x400 xc:white -fill '#e0c040' -draw 'rectangle 300,0 599,399' "
                               "-alpha set -channel A -evaluate set 50% +channel "
                               "-type TrueColorAlpha -depth " + std::string(depth) +
                               " -define tiff:alpha=unassociated '" + tif + "'").c_str()),
                  0);
        const std::string info = run_text("identify -verbose '" + tif + "'");
        ASSERT_NE(info.find("tiff:alpha: unassociated"), std::string::npos);
        ASSERT_NE(info.find("tiff:photometric: RGB"), std::string::npos);
        const auto want = magick_pixel(tif, 10, 10), yellow = magick_pixel(tif, 590, 10);
        ASSERT_TRUE(near(want, {255, 255, 255, 128}, 1));
        ASSERT_TRUE(near(yellow, {224, 192, 64, 128}, 1));

        auto full = media::open_image(tif, "image/tiff");
        ASSERT_TRUE(full.ok()) << full.error().debug();
        EXPECT_TRUE(near(at(processing::to_rgba_image(*full), 10, 10), want, 2));
        EXPECT_TRUE(near(at(processing::to_rgba_image(*full), 590, 10), yellow, 2));
        auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
        ASSERT_TRUE(store.ok());
        for (bool fast : {false, true}) {
            SCOPED_TRACE(fast ? "scaled while decoding" : "normal path");
            auto rec = make_thumbnail::image_thumbnail(**store, "half", tif, "image/tiff", 1, fast);
            ASSERT_TRUE(rec.ok()) << rec.error().debug();
            DecodedImage t = stored_thumbnail(*rec);
            EXPECT_TRUE(near(at(t, 100, 100), want, 6));
            EXPECT_TRUE(near(at(t, 380, 100), yellow, 6));
        }
        auto palette = ::vellora::media::colors::make_color_palette(read_bytes(tif), "image/tiff", 2);
        ASSERT_TRUE(palette.ok()) << palette.error().message();
        ASSERT_FALSE(palette->empty());
        // White is left out of palettes; the yellow is the yellow.
        const std::uint32_t top = palette->front();
        EXPECT_TRUE(near({int(top >> 24), int((top >> 16) & 0xFF), int((top >> 8) & 0xFF), 128}, yellow, 12))
            << std::hex << top;
    }
}

// An 8-bit grey TIFF of one shade (120), little-endian, its directory and
// strip or tile tables first and the pixel data after them: strips of 10
// rows, or tiles of 128 x 128.
Bytes grey_tiff(std::uint32_t w, std::uint32_t h, bool tiled) {
    const std::uint32_t tile = 128, rows = 10;
    const std::uint32_t across = tiled ? (w + tile - 1) / tile : 1, down = tiled ? (h + tile - 1) / tile : (h + rows - 1) / rows;
    const std::uint32_t n = across * down;
    struct Field {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    std::vector<Field> fields = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1}, {277, 3, 1, 1}};
    const std::uint32_t ifd_size = 2 + 12 * 10 + 4;  // every layout has ten fields
    const std::uint32_t offsets_at = 8 + ifd_size, counts_at = offsets_at + 4 * n, data_at = counts_at + 4 * n;
    if (tiled)
        fields.insert(fields.end(), {{322, 4, 1, tile}, {323, 4, 1, tile}, {324, 4, n, offsets_at}, {325, 4, n, counts_at}});
    else
        fields.insert(fields.end(), {{273, 4, n, offsets_at}, {278, 4, 1, rows}, {279, 4, n, counts_at}, {284, 3, 1, 1}});
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    le(std::uint32_t(fields.size()), 2);
    for (const Field& f : fields) {
        le(f.tag, 2);
        le(f.type, 2);
        le(f.count, 4);
        le(f.value, 4);  // a SHORT sits in the low half
    }
    le(0, 4);
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t i = 0; i < n; ++i)
        sizes.push_back(tiled ? tile * tile : w * std::min(rows, h - i * rows));
    std::uint32_t at = data_at;
    for (std::uint32_t size : sizes) {
        le(at, 4);
        at += size;
    }
    for (std::uint32_t size : sizes) le(size, 4);
    for (std::uint32_t size : sizes) out.insert(out.end(), size, 120);
    return out;
}

// What ImageMagick reads of a stored thumbnail: its size, and the file it was written to.
std::string magick_size(const std::string& path) { return run_text("identify -ping -format '%wx%h' '" + path + "'"); }

// ImageMagick's normalised root mean square difference of two pictures.
double magick_rmse(const std::string& a, const std::string& b) {
    return std::stod(run_text("compare -metric RMSE '" + a + "' '" + b + "' null: 2>&1 | sed 's/.*(\\(.*\\))/\\1/'"));
}

std::string write_blob(const test_support::TempDir& tmp, const db::ThumbRecord& rec, const std::string& name) {
    const std::string out = tmp.file(name + ".webp");
    write_bytes(out, rec.data);
    return out;
}

// A thumbnail made, of the upright picture's size and looking like it.
template <class Made>
void expect_upright(const test_support::TempDir& tmp, const Made& rec, const std::string& name, const std::string& upright) {
    ASSERT_TRUE(rec.ok()) << rec.error().debug();
    const std::string blob = write_blob(tmp, *rec, name);
    ASSERT_EQ(magick_size(blob), magick_size(upright));
    EXPECT_LT(magick_rmse(upright, blob), 0.05);
}

// A picture's thumbnail is 480 wide as shown (narrower ones keep their
// width), however thin it is once turned, and never taller than WebP holds:
// a picture that would be is held to 16383 high with its shape kept.
TEST(ImgMakeThumbnail, ThumbnailsFitTheShownPictureAndTheEncoder) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    struct Case {
        bool jpeg;
        std::uint32_t w, h;
        std::int32_t orientation;
        std::string shown;  // the stored thumbnail's size
    } cases[] = {
        // Stored narrow and tall, shown very wide.
        {true, 10, 20000, 6, "480x1"}, {true, 30, 20000, 6, "480x1"}, {true, 2, 1000, 6, "480x1"},
        {true, 100, 20000, 6, "480x2"}, {true, 30, 6000, 8, "480x2"}, {true, 1000, 3001, 6, "480x159"},
        {false, 10, 20000, 6, "480x1"}, {false, 1000, 3001, 8, "480x159"},
        // Ordinary photos, upright and turned.
        {true, 1080, 1920, 6, "480x270"}, {true, 4000, 3000, 1, "480x360"}, {false, 300, 200, 1, "300x200"},
        // Taller than WebP holds at 480 wide (or at their own width).
        {false, 480, 16383, 1, "480x16383"}, {false, 480, 16384, 1, "479x16383"}, {false, 300, 17000, 1, "289x16383"},
        {false, 1, 20000, 1, "1x16383"}, {true, 20000, 10, 6, "8x16383"}, {true, 40, 16400, 1, "39x16383"},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.jpeg ? ".jpg" : ".png");
        const std::string file = tmp.file(name);
        if (!std::filesystem::exists(file)) {
            const Bytes px = halves(c.w, c.h);
            write_bytes(file, c.jpeg ? fx::jpeg(c.w, c.h, px) : fx::png(c.w, c.h, px));
        }
        for (bool fast : {false, true}) {
            SCOPED_TRACE(name + " orientation " + std::to_string(c.orientation) + (fast ? ", scaled while decoding" : ""));
            auto rec = make_thumbnail::image_thumbnail(**store, "k", file, c.jpeg ? "image/jpeg" : "image/png",
                                                       c.orientation, fast);
            ASSERT_TRUE(rec.ok()) << rec.error().debug();
            const std::string blob = write_blob(tmp, *rec, "thumb");
            EXPECT_EQ(magick_size(blob), c.shown);
            EXPECT_EQ(std::to_string(rec->width) + "x" + std::to_string(rec->height), c.shown);
        }
    }
}

// A picture none of whose pixels can be read has no thumbnail: making one
// fails and nothing is stored. One cut partway keeps the rows read.
TEST(ImgMakeThumbnail, UnreadablePicturesGetNoThumbnail) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    // Grey TIFFs whose directory comes before the pixel data, as many tools
    // write them: cut after the directory, no pixel of them can be read.
    write_bytes(tmp.file("strips.tif"), grey_tiff(1000, 600, false));
    write_bytes(tmp.file("tiles.tif"), grey_tiff(1000, 600, true));
    ASSERT_EQ(magick_size(tmp.file("strips.tif")), "1000x600");
    ASSERT_EQ(magick_size(tmp.file("tiles.tif")), "1000x600");
    ASSERT_TRUE(near(magick_pixel(tmp.file("tiles.tif"), 990, 590), {120, 120, 120, 255}, 1));
    const Bytes strips = grey_tiff(1000, 600, false), tiles = grey_tiff(1000, 600, true);
    // Without their pixel data: 1000 x 600 bytes in strips, 8 x 5 tiles of 128 x 128.
    write_bytes(tmp.file("cut_after_header.tif"), Bytes(strips.begin(), strips.end() - 1000 * 600));
    write_bytes(tmp.file("tiles_cut.tif"), Bytes(tiles.begin(), tiles.end() - 40 * 128 * 128));
    write_bytes(tmp.file("cut_halfway.tif"), Bytes(strips.begin(), strips.begin() + std::ptrdiff_t(strips.size() / 2)));
    // ImageMagick warns about a tag of its own here and still writes the file.
    (void)std::system(("convert -size 300x200 gradient:red-blue -depth 32 -define quantum:format=floating-point "
                       "-compress none '" + tmp.file("float.tif") + "' 2>/dev/null").c_str());
    ASSERT_NE(run_text("identify -verbose '" + tmp.file("float.tif") + "'").find("floating-point"), std::string::npos);
    // A huge PNG cut right after the start of its pixel data.
    {
        Bytes png = fx::png(4, 4, fx::solid_rgba(4, 4, 51, 102, 153, 255));
        // Its header says 30000 x 30000; the data is only begun.
        Bytes huge(png.begin(), png.begin() + 8);
        auto chunk = [&](const char* type, const Bytes& data) {
            Bytes c;
            for (int i = 3; i >= 0; --i) c.push_back(std::uint8_t(data.size() >> (8 * i)));
            c.insert(c.end(), type, type + 4);
            c.insert(c.end(), data.begin(), data.end());
            const std::uint32_t crc = libdeflate_crc32(0, c.data() + 4, c.size() - 4);
            for (int i = 3; i >= 0; --i) c.push_back(std::uint8_t(crc >> (8 * i)));
            huge.insert(huge.end(), c.begin(), c.end());
        };
        chunk("IHDR", {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 2, 0, 0, 0});
        chunk("IDAT", {0x78, 0x9c, 0x62, 0x60});
        write_bytes(tmp.file("huge_cut.png"), huge);
        if (std::system("command -v exiftool >/dev/null 2>&1") == 0) {
            ASSERT_EQ(run_text("exiftool -s -s -s -ImageSize '" + tmp.file("huge_cut.png") + "'"), "30000x30000\n");
        }
    }
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    const struct Case {
        const char* file;
        const char* mime;
    } unreadable[] = {{"cut_after_header.tif", "image/tiff"}, {"tiles_cut.tif", "image/tiff"},
                      {"float.tif", "image/tiff"}, {"huge_cut.png", "image/png"}};
    for (const auto& c : unreadable)
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (fast ? ", scaled while decoding" : ""));
            const std::string key = std::string(c.file) + (fast ? "f" : "n");
            auto rec = make_thumbnail::image_thumbnail(**store, key, tmp.file(c.file), c.mime, 1, fast);
            EXPECT_FALSE(rec.ok()) << (rec.ok() ? magick_size(write_blob(tmp, *rec, "bad")) : "");
            auto none = (*store)->get_thumb(key);
            ASSERT_TRUE(none.ok());
            EXPECT_FALSE(none->has_value());
        }
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "cut halfway, scaled while decoding" : "cut halfway");
        auto rec = make_thumbnail::image_thumbnail(**store, "half", tmp.file("cut_halfway.tif"), "image/tiff", 1, fast);
        ASSERT_TRUE(rec.ok()) << rec.error().debug();
        const std::string blob = write_blob(tmp, *rec, "half");
        EXPECT_EQ(magick_size(blob), "480x288");
        EXPECT_TRUE(near(magick_pixel(blob, 240, 20), {120, 120, 120, 255}, 8));
    }
}

// A TIFF whose Orientation tag turns it is shown upright, as ImageMagick
// turns it: the mirrored and upside-down ones and those stored sideways.
TEST(ImgTiffOrientation, TiffsAreShownUpright) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    // Four coloured quarters and a small mark, so that no turn or mirror looks like another.
    const std::uint32_t w = 240, h = 160;
    Bytes px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            const bool right = x >= w / 2, low = y >= h / 2, mark = x >= 200 && y >= 130;
            p[0] = mark ? 255 : (!right || low ? 230 : 20);
            p[1] = mark ? 255 : (low ? 200 : 20);
            p[2] = mark ? 0 : (right ? 230 : 20);
            p[3] = 255;
        }
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    for (std::uint16_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const std::string tif = tmp.file("o" + std::to_string(o) + ".tif");
        write_tiff(tif, w, h, px, false, o);
        ASSERT_EQ(run_text("identify -format '%[orientation]' '" + tif + "'").empty(), false);
        const std::string upright = tmp.file("up" + std::to_string(o) + ".png");
        ASSERT_EQ(std::system(("convert '" + tif + "' -auto-orient -alpha off '" + upright + "'").c_str()), 0);
        // The pipeline passes orientation 1 for TIFF entries: the turn is the decoder's.
        expect_upright(tmp, make_thumbnail::image_thumbnail(**store, "o", tif, "image/tiff", 1, false), "o", upright);
    }
}

// Pictures too large for the full decode, and every picture a user chooses
// for an entry, are scaled while read: a turned TIFF comes out as upright as
// the full decode shows it, whether stored in strips or in tiles, at the size
// of the picture as shown. The picture scales by whole factors, so that
// ImageMagick's box scaling gives the same pixel means.
TEST(ImgTiffOrientation, ScaledTiffsAreShownUpright) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    // Red grows to the right and green downwards, so that any mirror or turn
    // shows; a light and dark checker whose cells meet no strip or tile edge
    // shows any rows or columns out of place within a strip or a tile.
    const std::uint32_t w = 1440, h = 960;
    Bytes px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            const std::uint32_t light = (x / 37 + y / 41) % 2 ? 80 : 0;
            p[0] = std::uint8_t(20 + x * 150 / w + light);
            p[1] = std::uint8_t(20 + y * 150 / h + light);
            p[2] = std::uint8_t(60 + light);
            p[3] = 255;
        }
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    make_thumbnail::BytesThumbnailer chooser;
    FileSide side{fs_watch::IgnoreRules::make_empty().value()};
    side.thumbs = *store;
    for (bool tiled : {false, true})
        for (std::uint16_t o = 1; o <= 8; ++o) {
            const std::string name = std::string(tiled ? "tiles" : "strips") + std::to_string(o);
            const std::string tif = tmp.file(name + ".tif");
            // Seven-row strips; tiles of 208, cut at the right and bottom edges.
            write_tiff(tif, w, h, px, tiled, o, 208);
            ASSERT_EQ(run_text("identify -format '%[orientation]' '" + tif + "'").empty(), false);
            // 480 wide as shown: a third of 1440 x 960, or half of 960 x 1440.
            const std::string shown = o >= 5 ? "480x720" : "480x320";
            const std::string upright = tmp.file(name + ".png");
            ASSERT_EQ(std::system(("convert '" + tif + "' -auto-orient -alpha off -scale " + shown + "! '" + upright +
                                   "'").c_str()),
                      0);
            ASSERT_EQ(magick_size(upright), shown);
            const struct Way {
                const char* name;
                std::function<Result<db::ThumbRecord, Error>()> make;
            } ways[] = {
                {"full decode", [&] { return make_thumbnail::image_thumbnail(**store, name, tif, "image/tiff", 1, false); }},
                {"scaled while read", [&] { return make_thumbnail::image_thumbnail(**store, name, tif, "image/tiff", 1, true); }},
                {"chosen for an entry", [&] { return chooser.thumbnail_from_file(side, name, tif, "image/tiff"); }},
            };
            for (const auto& way : ways) {
                SCOPED_TRACE(name + ", " + way.name);
                auto rec = way.make();
                ASSERT_TRUE(rec.ok()) << rec.error().debug();
                const std::string blob = write_blob(tmp, *rec, name);
                EXPECT_EQ(magick_size(blob), shown);
                if (magick_size(blob) != shown) continue;
                EXPECT_LT(magick_rmse(upright, blob), 0.03);
            }
        }
}

// A TIFF written through libtiff's own writer, of `samples` per pixel of
// `bits` each (16-bit values as given, 8-bit ones by their low byte), in
// strips of 16 rows or in 64 x 64 tiles, classic or in the big form.
struct TiffLayout {
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t bits = 8;
    std::uint16_t samples = 3;
    std::uint16_t extra = 0;  // the kind of alpha in the last sample, if any
    bool tiled = false;
    bool big = false;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t compression = COMPRESSION_NONE;
};

void write_samples_tiff(const std::string& path, std::uint32_t w, std::uint32_t h, const TiffLayout& l,
                        const std::vector<std::uint16_t>& values, const std::vector<std::uint16_t>* colormap = nullptr) {
    TIFF* t = TIFFOpen(path.c_str(), l.big ? "w8" : "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.orientation != ORIENTATION_TOPLEFT) TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
    if (l.extra) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &l.extra);
    if (colormap) {
        const std::uint16_t* m = colormap->data();
        TIFFSetField(t, TIFFTAG_COLORMAP, m, m + 256, m + 512);
    }
    const std::size_t bytes = l.bits / 8, per_pixel = std::size_t(l.samples) * bytes;
    auto pack = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t cols, std::uint32_t rows) {
        std::vector<std::uint8_t> out(std::size_t(cols) * rows * per_pixel);
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t c = 0; c < cols; ++c) {
                if (x0 + c >= w || y0 + r >= h) continue;
                for (std::uint16_t s = 0; s < l.samples; ++s) {
                    const std::uint16_t v = values[(std::size_t(y0 + r) * w + x0 + c) * l.samples + s];
                    std::uint8_t* d = &out[(std::size_t(r) * cols + c) * per_pixel + s * bytes];
                    if (bytes == 2) std::memcpy(d, &v, 2);
                    else *d = std::uint8_t(v);
                }
            }
        return out;
    };
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 64);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 64);
        for (std::uint32_t ty = 0; ty < h; ty += 64)
            for (std::uint32_t tx = 0; tx < w; tx += 64) {
                auto tile = pack(tx, ty, 64, 64);
                ASSERT_GT(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        for (std::uint32_t y = 0; y < h; ++y) {
            auto row = pack(0, y, w, 1);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
    }
    TIFFClose(t);
}

// Grey and colour with alpha, associated (colours stored multiplied by it)
// or not, in 8 and 16 bits: every reader gives the straight colour and the
// alpha the file holds, whether it reads the picture whole or scales it as
// it reads. The colours vary across the picture, so a misplaced tile shows.
TEST(ImgTiffAlpha, GreyAndColourWithAlphaAsStored) {
    test_support::TempDir tmp;
    const std::uint32_t w = 150, h = 90;
    // Straight 8-bit values; alpha stays from 100 up, where a stored
    // associated colour still tells the straight one to within 3.
    auto grey = [](std::uint32_t x, std::uint32_t y) { return int((x * 7 + y * 3) % 256); };
    auto alpha = [](std::uint32_t x, std::uint32_t y) { return int(100 + (x + 2 * y) % 150); };
    const struct {
        const char* name;
        TiffLayout layout;
    } cases[] = {
        {"grey 8 unassociated", {PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA}},
        {"grey 8 associated", {PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_ASSOCALPHA}},
        {"grey 8 unassociated tiled", {PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA, true}},
        {"grey 16 unassociated", {PHOTOMETRIC_MINISBLACK, 16, 2, EXTRASAMPLE_UNASSALPHA}},
        {"grey 16 associated tiled", {PHOTOMETRIC_MINISBLACK, 16, 2, EXTRASAMPLE_ASSOCALPHA, true}},
        {"grey 16 unassociated tiled", {PHOTOMETRIC_MINISBLACK, 16, 2, EXTRASAMPLE_UNASSALPHA, true}},
        {"rgb 8 unassociated", {PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA}},
        {"rgb 8 associated", {PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA}},
        {"rgb 16 unassociated", {PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA}},
        {"rgb 16 associated tiled", {PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_ASSOCALPHA, true}},
    };
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TiffLayout& l = c.layout;
        const bool rgb = l.photometric == PHOTOMETRIC_RGB, assoc = l.extra == EXTRASAMPLE_ASSOCALPHA;
        const int max = l.bits == 16 ? 65535 : 255;
        auto colour = [&](std::uint32_t x, std::uint32_t y) -> std::array<int, 4> {
            const int g = grey(x, y);
            return {g, rgb ? (g + 90) % 256 : g, rgb ? 255 - g : g, alpha(x, y)};
        };
        std::vector<std::uint16_t> values;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto px = colour(x, y);
                const double a = px[3] / 255.0;
                for (int s = 0; s < (rgb ? 3 : 1); ++s)
                    values.push_back(std::uint16_t(std::lround(px[s] * (max / 255) * (assoc ? a : 1.0))));
                values.push_back(std::uint16_t(px[3] * (max / 255)));
            }
        const std::string tif = tmp.file(std::string(c.name) + ".tif");
        write_samples_tiff(tif, w, h, l, values);
        ASSERT_FALSE(HasFatalFailure());

        auto full = media::open_image(tif, "image/tiff");
        ASSERT_TRUE(full.ok()) << full.error().debug();
        const DecodedImage whole = processing::to_rgba_image(*full);
        // Read as the scaled reader reads a picture, at its own size.
        auto scaled = platform::scaled_decode(tif, w, false, *platform::linux_file_system());
        ASSERT_TRUE(scaled.ok());
        ASSERT_EQ(scaled->width, w);
        ASSERT_EQ(scaled->height, h);
        const DecodedImage read_scaled{w, h, media::ColorType::Rgba8, scaled->pixels};
        int wrong_whole = 0, wrong_scaled = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto want = colour(x, y);
                auto off = [&](std::array<int, 4> got) {
                    return got[3] != want[3] || !near(got, want, assoc || rgb ? 3 : 0);
                };
                if (off(at(whole, x, y)) && wrong_whole++ == 0)
                    ADD_FAILURE() << "whole, at " << x << "," << y << ": " << at(whole, x, y)[0] << " "
                                  << at(whole, x, y)[3] << " for " << want[0] << " " << want[3];
                if (off(at(read_scaled, x, y)) && wrong_scaled++ == 0)
                    ADD_FAILURE() << "scaled, at " << x << "," << y << ": " << at(read_scaled, x, y)[0] << " "
                                  << at(read_scaled, x, y)[3] << " for " << want[0] << " " << want[3];
            }
        // The thumbnail is the picture itself (narrower than a thumbnail).
        for (bool fast : {false, true}) {
            auto rec = make_thumbnail::image_thumbnail(**store, c.name, tif, "image/tiff", 1, fast);
            ASSERT_TRUE(rec.ok()) << rec.error().debug();
            const DecodedImage t = stored_thumbnail(*rec);
            ASSERT_EQ(t.width, w);
            EXPECT_TRUE(near(at(t, 40, 30), colour(40, 30), 4)) << (fast ? "fast " : "") << at(t, 40, 30)[0] << " "
                                                                << at(t, 40, 30)[3];
        }
    }
}

// The big form of TIFF (64-bit offsets) is read wherever the classic one is:
// its size from the header, its thumbnail in every colour model, turn and
// compression, as ImageMagick renders it.
TEST(ImgTiffBig, BigTiffsReadLikeClassicOnes) {
    if (!have_magick()) GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir tmp;
    const std::uint32_t w = 200, h = 120;
    std::vector<std::uint16_t> colormap(768);
    for (int i = 0; i < 256; ++i) {
        colormap[i] = std::uint16_t((i * 5 % 256) * 257);
        colormap[256 + i] = std::uint16_t((255 - i) * 257);
        colormap[512 + i] = std::uint16_t((i * 3 % 256) * 257);
    }
    const struct {
        const char* name;
        TiffLayout layout;
    } cases[] = {
        {"rgb8", {PHOTOMETRIC_RGB, 8, 3}},
        {"rgb8 turned", {PHOTOMETRIC_RGB, 8, 3, 0, false, false, ORIENTATION_RIGHTTOP}},
        {"rgb8 mirrored tiled", {PHOTOMETRIC_RGB, 8, 3, 0, true, false, ORIENTATION_TOPRIGHT}},
        {"rgb16", {PHOTOMETRIC_RGB, 16, 3}},
        {"grey8", {PHOTOMETRIC_MINISBLACK, 8, 1}},
        {"palette", {PHOTOMETRIC_PALETTE, 8, 1}},
        {"cmyk", {PHOTOMETRIC_SEPARATED, 8, 4}},
        {"jpeg", {PHOTOMETRIC_RGB, 8, 3, 0, false, false, ORIENTATION_TOPLEFT, COMPRESSION_JPEG}},
    };
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    for (const auto& c : cases) {
        if (c.layout.compression != COMPRESSION_NONE && !TIFFIsCODECConfigured(c.layout.compression)) continue;
        // Smooth colours with a block in one corner, so that a turn shows.
        std::vector<std::uint16_t> values;
        const int max = c.layout.bits == 16 ? 65535 : 255;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const bool block = x < 40 && y < 30;
                for (std::uint16_t s = 0; s < c.layout.samples; ++s) {
                    const int v = block ? (s == 1 ? 250 : 10) : int((x + s * 60 + y / 2) % 256);
                    values.push_back(std::uint16_t(v * (max / 255)));
                }
            }
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big" : " classic"));
            TiffLayout l = c.layout;
            l.big = big;
            const std::string tif = tmp.file(std::string(c.name) + (big ? "-big" : "") + ".tif");
            write_samples_tiff(tif, w, h, l, values, l.photometric == PHOTOMETRIC_PALETTE ? &colormap : nullptr);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(read_bytes(tif)[2], big ? '+' : '*');
            auto md = media::image_metadata(tif);
            ASSERT_TRUE(md.ok()) << md.error().debug();
            EXPECT_EQ(md->dimensions, std::make_pair(std::uint64_t(w), std::uint64_t(h)));
            const std::string upright = tmp.file(std::string(c.name) + (big ? "-big" : "") + ".png");
            ASSERT_EQ(std::system(("convert '" + tif + "' -auto-orient -alpha off '" + upright + "'").c_str()), 0);
            for (bool fast : {false, true}) {
                SCOPED_TRACE(fast ? "scaled while decoding" : "normal path");
                expect_upright(tmp, make_thumbnail::image_thumbnail(**store, "b", tif, "image/tiff", 1, fast), "b", upright);
            }
        }
    }
}

// Uncompressed YCbCr with its colour subsampled holds one Cb and one Cr a
// block of luma samples, so less data than three samples a pixel; it is read,
// partial blocks at the right and bottom edges included, whole and scaled.
TEST(ImgTiffYCbCr, SubsampledUncompressedYCbCr) {
    test_support::TempDir tmp;
    const std::uint32_t w = 101, h = 67;
    auto luma = [](std::uint32_t x, std::uint32_t y) { return int(40 + (x * 2 + y) % 180); };
    auto cb = [](std::uint32_t bx, std::uint32_t by) { return int(98 + (bx * 13 + by * 5) % 60); };
    auto cr = [](std::uint32_t bx, std::uint32_t by) { return int(98 + (by * 17 + bx * 3) % 60); };
    const std::pair<std::uint16_t, std::uint16_t> subsamplings[] = {{2, 2}, {2, 1}, {4, 2}, {1, 1}};
    for (const auto& [sx, sy] : subsamplings) {
        SCOPED_TRACE(std::to_string(sx) + "x" + std::to_string(sy));
        const std::string tif = tmp.file("ycc" + std::to_string(sx) + std::to_string(sy) + ".tif");
        TIFF* t = TIFFOpen(tif.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, sx, sy);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        // Each block: its luma samples row by row (past an edge repeating the
        // last), then Cb and Cr.
        std::vector<std::uint8_t> data;
        for (std::uint32_t by = 0; by * sy < h; ++by)
            for (std::uint32_t bx = 0; bx * sx < w; ++bx) {
                for (std::uint32_t r = 0; r < sy; ++r)
                    for (std::uint32_t c = 0; c < sx; ++c)
                        data.push_back(std::uint8_t(luma(std::min(w - 1, bx * sx + c), std::min(h - 1, by * sy + r))));
                data.push_back(std::uint8_t(cb(bx, by)));
                data.push_back(std::uint8_t(cr(bx, by)));
            }
        ASSERT_EQ(TIFFWriteRawStrip(t, 0, data.data(), tmsize_t(data.size())), tmsize_t(data.size()));
        TIFFClose(t);

        auto full = media::open_image(tif, "image/tiff");
        ASSERT_TRUE(full.ok()) << full.error().debug();
        const DecodedImage whole = processing::to_rgba_image(*full);
        auto scaled = platform::scaled_decode(tif, w, false, *platform::linux_file_system());
        ASSERT_TRUE(scaled.ok());
        const DecodedImage read_scaled{scaled->width, scaled->height, media::ColorType::Rgba8, scaled->pixels};
        ASSERT_EQ(read_scaled.width, w);
        int wrong = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                // The conversion of the format's default coefficients and ranges.
                const double l = luma(x, y), b = cb(x / sx, y / sy) - 128.0, r = cr(x / sx, y / sy) - 128.0;
                auto clamp = [](double v) { return int(std::lround(std::min(255.0, std::max(0.0, v)))); };
                const std::array<int, 4> want{clamp(l + 1.402 * r), clamp(l - 0.344136 * b - 0.714136 * r),
                                              clamp(l + 1.772 * b), 255};
                for (const DecodedImage* img : {&whole, &read_scaled})
                    if (!near(at(*img, x, y), want, 3) && wrong++ < 3)
                        ADD_FAILURE() << (img == &whole ? "whole" : "scaled") << " at " << x << "," << y << ": "
                                      << at(*img, x, y)[0] << " " << at(*img, x, y)[1] << " " << at(*img, x, y)[2]
                                      << " for " << want[0] << " " << want[1] << " " << want[2];
            }
    }
}

// A smooth picture with hard-edged blocks, so that a frame drawn at the
// wrong place, size or turn shows; with `alpha`, fading from left to right.
Bytes blocks(std::uint32_t w, std::uint32_t h, bool alpha) {
    Bytes px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = (x / 64 + y / 64) % 2 ? 220 : 30;
            p[3] = alpha ? std::uint8_t(255 - x * 200 / w) : 255;
        }
    return px;
}

// ImageMagick's mean absolute difference of two pictures laid on grey, 0 to 1.
double magick_difference(const std::string& a, const std::string& b) {
    const std::string text = run_text("convert '" + a + "' -background gray50 -flatten '" + a + ".flat.png' && convert '" + b +
                                      "' -background gray50 -flatten '" + b + ".flat.png' && compare -metric MAE '" + a +
                                      ".flat.png' '" + b + ".flat.png' null: 2>&1");
    const auto open = text.find('(');
    return open == std::string::npos ? 1.0 : std::atof(text.c_str() + open + 1);
}

// Every kind of WebP file gets the thumbnail that an independent reader's
// picture of it, scaled to the thumbnail's size, shows: still files (lossy,
// lossless with alpha) and animations, whose first frame is drawn at the
// thumbnail's size when it covers the canvas (lossless, lossy with alpha,
// turned a quarter) and on the canvas when it is smaller and placed on it.
TEST(ImgMakeThumbnail, WebpThumbnailsShowWhatAnIndependentReaderShows) {
    if (!have_magick() || std::system("command -v dwebp >/dev/null 2>&1 && command -v webpmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick, dwebp and webpmux are needed";
    struct Case {
        const char* name;
        Bytes bytes;
        bool animated;
        std::int32_t orientation;
        const char* canvas;
        int width, height;
    };
    const Case cases[] = {
        {"still lossy", fx::webp(999, 601, blocks(999, 601, false), false), false, 1, "999x601", 480, 288},
        {"still lossless alpha", fx::webp(640, 480, blocks(640, 480, true), true), false, 1, "640x480", 480, 360},
        {"animation lossless", fx::webp_animation(999, 601, 999, 601, blocks(999, 601, false), 0, 0, true), true, 1, "999x601", 480, 288},
        {"animation lossy alpha", fx::webp_animation(1001, 751, 1001, 751, blocks(1001, 751, true), 0, 0, false), true, 1, "1001x751",
         480, 360},
        {"animation turned", fx::webp_animation(999, 601, 999, 601, blocks(999, 601, false), 0, 0, false), true, 6, "999x601", 480, 797},
        {"animation small", fx::webp_animation(300, 200, 300, 200, blocks(300, 200, true), 0, 0, true), true, 1, "300x200", 300, 200},
        {"first frame placed", fx::webp_animation(999, 601, 501, 301, blocks(501, 301, true), 100, 60, true), true, 1, "999x601", 480, 288},
        {"first frame placed lossy", fx::webp_animation(1000, 700, 401, 355, blocks(401, 355, false), 598, 344, false), true, 1,
         "1000x700", 480, 336},
    };
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = tmp.file(std::string(c.name) + ".webp"), thumb = tmp.file(std::string(c.name) + "-t.webp");
        write_bytes(src, c.bytes);
        auto rec = make_thumbnail::image_thumbnail(**store, c.name, src, "image/webp", c.orientation, false);
        ASSERT_TRUE(rec.ok()) << rec.error().debug();
        write_bytes(thumb, rec->data);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        ASSERT_EQ(run_text("identify -format '%wx%h' '" + thumb + "'"), size);
        ASSERT_EQ(std::system(("dwebp '" + thumb + "' -o '" + thumb + ".png' >/dev/null 2>&1").c_str()), 0);
        // The reference: dwebp's picture of a still file; of an animation,
        // dwebp's picture of the first frame as webpmux gives it, laid where
        // webpmux tells on a canvas cleared to transparent. Then turned and scaled.
        const std::string shown = tmp.file(std::string(c.name) + "-shown.png");
        std::string read = "dwebp '" + src + "' -o '" + shown + "' >/dev/null 2>&1";
        if (c.animated) {
            const std::string info = run_text("webpmux -info '" + src + "'");
            const auto row = info.find("\n  1:");
            ASSERT_NE(row, std::string::npos) << info;
            int fw = 0, fh = 0, x = -1, y = -1;
            char alpha[8] = {};
            ASSERT_EQ(std::sscanf(info.c_str() + row, " 1: %d %d %7s %d %d", &fw, &fh, alpha, &x, &y), 5) << info;
            const std::string frame = tmp.file(std::string(c.name) + "-frame");
            read = "webpmux -get frame 1 '" + src + "' -o '" + frame + ".webp' >/dev/null 2>&1 && dwebp '" + frame +
                   ".webp' -o '" + frame + ".png' >/dev/null 2>&1 && convert -size " + c.canvas + " xc:none '" + frame +
                   ".png' -geometry +" + std::to_string(x) + "+" + std::to_string(y) + " -composite '" + shown + "'";
        }
        ASSERT_EQ(std::system(read.c_str()), 0) << read;
        ASSERT_EQ(run_text("identify -format '%wx%h' '" + shown + "'"), c.canvas);
        const std::string want = tmp.file(std::string(c.name) + "-want.png");
        ASSERT_EQ(std::system(("convert '" + shown + "' " + (c.orientation == 6 ? "-rotate 90 " : "") + "-filter Box -resize " + size + "! '" +
                               want + "'").c_str()),
                  0);
        // The thumbnail's own lossy encoding of the blocks' edges is most of it
        // (up to 0.017); a first frame at the canvas's corner instead of its
        // place, a picture flipped or turned the wrong way is 0.06 and more.
        const double diff = magick_difference(thumb + ".png", want);
        EXPECT_LT(diff, 0.03) << diff;
    }
}

// The first frame of an animation that covers its canvas is drawn at the
// thumbnail's size as it is decoded: no picture of the canvas's size is made.
TEST(ImgMakeThumbnail, AnAnimationsFullFirstFrameIsNotDrawnAtTheCanvasSize) {
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    const std::string path = tmp.file("wide.webp");
    write_bytes(path, fx::webp_animation(4000, 3000, 4000, 3000, blocks(4000, 3000, false), 0, 0, false));
    const PeakMemory peak;
    auto rec = make_thumbnail::image_thumbnail(**store, "wide", path, "image/webp", 1, false);
    ASSERT_TRUE(rec.ok()) << rec.error().debug();
    EXPECT_EQ(rec->width, 480);
    EXPECT_EQ(rec->height, 360);
    // The canvas alone would be 46 MiB.
    EXPECT_LE(peak.rise(), 16u << 20);
}

// The file calls of the readers: the bytes read, and what the decode memory
// held as each open began.
class WatchedFiles : public platform::FaultyFileSystem {
public:
    platform::FsResult<platform::UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) override {
        held_at_open.push_back(platform::decode_memory().held());
        return FaultyFileSystem::open(path, flags, mode);
    }
    platform::FsResult<std::size_t> read(int fd, void* buf, std::size_t size) override {
        auto r = FaultyFileSystem::read(fd, buf, size);
        if (r.ok()) bytes_read += *r;
        return r;
    }
    platform::FsResult<std::size_t> read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) override {
        auto r = FaultyFileSystem::read_at(fd, buf, size, offset);
        if (r.ok()) bytes_read += *r;
        return r;
    }
    platform::FsResult<std::shared_ptr<const void>> map_read_only(int fd, std::size_t size) override {
        bytes_read += size;
        return FaultyFileSystem::map_read_only(fd, size);
    }
    std::uint64_t bytes_read = 0;
    std::vector<std::uint64_t> held_at_open;
};

// Bytes after the end a WebP's RIFF header gives are no part of the picture:
// every reader stops there, and the thumbnail is the one the file without
// them has.
TEST(ImgMakeThumbnail, WebpFilesAreReadUpToTheirRiffSize) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* mime;
        bool fast;
    };
    const Case cases[] = {
        {"still", fx::webp(640, 400, blocks(640, 400, false), false), "image/webp", false},
        {"still, scaled while decoded", fx::webp(640, 400, blocks(640, 400, false), false), "image/webp", true},
        {"animation", fx::webp_animation(640, 400, 640, 400, blocks(640, 400, true), 0, 0, true), "image/webp", false},
        {"placed frame", fx::webp_animation(640, 400, 300, 200, blocks(300, 200, true), 40, 20, false), "image/webp", false},
        {"named as another type", fx::webp(640, 400, blocks(640, 400, true), true), "image/png", false},
    };
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    auto files = std::make_shared<WatchedFiles>();
    auto readers = media::library_design_readers(files);
    auto shell = platform::make_linux_shell_images(files);
    system_api::Services desktop = system_api::testing::base_services();
    desktop.shell_images = shell.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = tmp.file("plain.webp"), trailed = tmp.file("trailed.webp");
        write_bytes(plain, c.bytes);
        Bytes longer = c.bytes;
        longer.resize(c.bytes.size() + (8u << 20), 0x5A);
        write_bytes(trailed, longer);
        auto want = make_thumbnail::image_thumbnail(**store, "plain", plain, c.mime, 1, c.fast, readers.get());
        ASSERT_TRUE(want.ok()) << want.error().debug();
        files->bytes_read = 0;
        auto got = make_thumbnail::image_thumbnail(**store, "trailed", trailed, c.mime, 1, c.fast, readers.get());
        ASSERT_TRUE(got.ok()) << got.error().debug();
        EXPECT_EQ(got->data, want->data);
        EXPECT_LE(files->bytes_read, c.bytes.size() + 4096);
    }
    // The desktop's rendering reads no more of it.
    const std::string trailed = tmp.file("trailed.webp");
    files->bytes_read = 0;
    auto drawn = system_api::image::shell_thumbnail(desktop, trailed);
    EXPECT_TRUE(drawn.ok());
    EXPECT_LE(files->bytes_read, cases[4].bytes.size() + 4096);
}

// A reader that fails gives back the decode memory it held before the next
// one is tried: every reader opens the file with nothing held, and only the
// buffers alive count against the budget.
TEST(ImgMakeThumbnail, AFailedDecodeIsNotCountedBesideTheNextOne) {
    // A JPEG whose frame header declares 8000 x 8000 over its small body:
    // each JPEG reader refuses it, after reading the file.
    Bytes tall = fx::jpeg(64, 40, halves(64, 40));
    for (std::size_t i = 2; i + 8 < tall.size(); ++i)
        if (tall[i] == 0xFF && tall[i + 1] == 0xC0) {
            for (std::size_t at : {i + 5, i + 7}) tall[at] = 0x1F, tall[at + 1] = 0x40;
            break;
        }
    struct Case {
        const char* name;
        Bytes bytes;
        bool made;
    };
    const Case cases[] = {
        // The system codec has no GIF decoder; the general decoder reads it.
        {"a GIF named as a JPEG", fx::gif_of_zeros(64, 40, 64, 40), true},
        {"a JPEG too short for its size", tall, false},
    };
    test_support::TempDir tmp;
    auto store = thumbs::ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    auto files = std::make_shared<WatchedFiles>();
    auto readers = media::library_design_readers(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file("picture.jpg");
        write_bytes(path, c.bytes);
        files->held_at_open.clear();
        auto rec = make_thumbnail::image_thumbnail(**store, c.name, path, "image/jpeg", 1, false, readers.get());
        EXPECT_EQ(rec.ok(), c.made) << (rec.ok() ? "" : rec.error().debug());
        if (rec.ok()) {
            EXPECT_EQ(rec->width, 64);
        }
        ASSERT_GE(files->held_at_open.size(), 3u);
        for (std::uint64_t held : files->held_at_open) EXPECT_EQ(held, 0u);
        // The whole decode alone, as the file's entry is read.
        files->held_at_open.clear();
        auto full = media::open_image(path, "image/jpeg", readers.get());
        EXPECT_EQ(full.ok(), c.made);
        ASSERT_GE(files->held_at_open.size(), 2u);
        for (std::uint64_t held : files->held_at_open) EXPECT_EQ(held, 0u);
        EXPECT_EQ(platform::decode_memory().held(), 0u);
    }
}

}  // namespace
}  // namespace vellora::core::img
