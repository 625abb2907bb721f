// Every fixture cut short and with damaged length fields goes through the
// loader: each gives an error or an image, nothing crashes, no allocation
// passes the budget (AddressSanitizer reports one), and the next valid file
// still decodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "libs/media/colors/palette.h"
#include "libs/media/images/load.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"
#include "platform/scaled_decode.h"

namespace vellora::media {
namespace {

using namespace vellora::media::testing;

struct Fixture {
    const char* name;
    const char* file;
    const char* type;
    Bytes data;
};

std::vector<Fixture> fixtures() {
    const Bytes px = pattern_rgba(9, 7);
    std::vector<Fixture> f;
    f.push_back({"png", "a.png", "image/png", png(9, 7, px)});
    f.push_back({"jpeg", "a.jpg", "image/jpeg", jpeg_with_orientation(9, 7, 6)});
    f.push_back({"webp", "a.webp", "image/webp", webp(9, 7, px)});
    f.push_back({"animated webp", "a.webp", "image/webp", webp_animated(9, 7, 3)});
    Psd p;
    p.width = 9;
    p.height = 7;
    p.compression = 1;
    p.planar = Bytes(9 * 7 * 3, 0x42);
    p.resources.push_back({1036, "", psd_thumbnail_resource(0, 2, 1, 6, Bytes{1, 2, 3, 4, 5, 6})});
    f.push_back({"psd", "a.psd", "image/vnd.adobe.photoshop", psd_file(p)});
    std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%ADO_ContainsXMP\n" + ai7_block(2, 1, 24, {1, 2, 3, 4, 5, 6}) +
                     "%%EndComments\n%%BeginPageSetup\n" + xmp_packet_for_jpeg(3, 2) + "\n%%EndPageSetup\n";
    f.push_back({"eps", "a.eps", "application/postscript", eps(ps)});
    f.push_back({"ai", "a.ai", "application/pdf", ai_pdf(xmp_packet_for_jpeg(3, 2))});
    InDesign d;
    d.packet = xmp_packet_for_jpeg(3, 2);
    f.push_back({"indesign", "a.indd", "application/x-indesign", indesign(d)});
    if (have_convert()) {
        for (const char* fmt : {"gif", "bmp", "ico", "ppm", "tiff", "hdr", "ff"})
            f.push_back({fmt, "x", "application/octet-stream", convert(9, 7, px, fmt)});
    }
    return f;
}

TEST(BadInput, CutAndDamagedFixtures) {
    const auto all = fixtures();
    const Bytes good = png(3, 3, pattern_rgba(3, 3));
    for (const auto& fx : all) {
        auto whole = images::open_image(fx.file, fx.type, fx.data);
        ASSERT_TRUE(whole) << fx.name << ": " << whole.error().message();
        std::vector<Bytes> variants;
        for (std::size_t cut : {std::size_t(1), std::size_t(8), std::size_t(20), std::size_t(40), fx.data.size() / 3,
                                fx.data.size() / 2, fx.data.size() - 1})
            if (cut < fx.data.size()) variants.emplace_back(fx.data.begin(), fx.data.begin() + long(cut));
        for (std::size_t at = 4; at < std::min<std::size_t>(fx.data.size(), 96); at += 5) {
            Bytes v = fx.data;
            v[at] = 0xFF;
            v[at - 1] ^= 0x80;
            variants.push_back(v);
        }
        for (const auto& v : variants) {
            auto r = images::open_image(fx.file, fx.type, v);
            if (!r) {
                EXPECT_FALSE(r.error().message().empty()) << fx.name;
            }
            (void)colors::make_color_palette(v, fx.type, 10);
            auto next = images::open_image("b.png", "image/png", good);
            ASSERT_TRUE(next) << "after " << fx.name;
        }
    }
}

TEST(BadInput, WebPCanvasOverTheBudgetIsRefusedBeforeAllocation) {
    // A VP8X header declaring a 16384 x 16384 canvas (1 GiB of RGBA).
    Bytes b = to_bytes("RIFF");
    Bytes chunk = to_bytes("WEBPVP8X");
    chunk.insert(chunk.end(), {10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x3F, 0, 0xFF, 0x3F, 0});
    b.insert(b.end(), {std::uint8_t(chunk.size()), 0, 0, 0});
    b.insert(b.end(), chunk.begin(), chunk.end());
    auto r = images::webp::load_webp(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MediaError::Kind::WebP);
}

// Each buffer of these decodes fits the budget alone and not beside the
// others (a GIF's screen and its frame, a PSD's composite and its unpacked
// planes), or the file has far more scans than any encoder writes: the loader
// refuses them with an error, and the same writers' small files decode.
TEST(BadInput, ADecodesBuffersCountTogetherAgainstTheBudget) {
    struct Case {
        const char* name;
        const char* type;
        Bytes data;
        std::uint32_t width;  // 0: refused
        std::uint8_t colour;  // of every pixel: zero samples are black, a zero JPEG block mid grey
    };
    const Case cases[] = {
        {"gif, large screen and frame", "image/gif", gif_of_zeros(11000, 11000, 8000, 8000), 0, 0},
        {"gif, small", "image/gif", gif_of_zeros(64, 48, 60, 40), 64, 0},
        {"psd zip, large planes", "image/vnd.adobe.photoshop", psd_of_zeros(7500, 7500, 2), 0, 0},
        {"psd rle, large planes", "image/vnd.adobe.photoshop", psd_of_zeros(7500, 7500, 1), 0, 0},
        {"psd zip, small", "image/vnd.adobe.photoshop", psd_of_zeros(40, 30, 2), 40, 0},
        {"psd rle, small", "image/vnd.adobe.photoshop", psd_of_zeros(40, 30, 1), 40, 0},
        {"jpeg, thousands of scans", "image/jpeg", jpeg_of_scans(64, 48, 5000), 0, 0},
        {"jpeg, a few scans", "image/jpeg", jpeg_of_scans(64, 48, 9), 64, 128},
        // Run-length bitmaps may end early, the rest black; runs covering
        // next to nothing of a large one are no picture.
        {"bmp rle8, one row of a large picture", "image/bmp", bmp_rle8(11585, 11585, 1), 0, 0},
        {"bmp rle8, a few rows of a large picture", "image/bmp", bmp_rle8(2000, 2000, 20), 0, 0},
        {"bmp rle8, half of a large picture", "image/bmp", bmp_rle8(2000, 2000, 1000), 2000, 0},
        {"bmp rle8, one row of a small picture", "image/bmp", bmp_rle8(64, 48, 1), 64, 0},
    };
    for (const Case& c : cases) {
        ASSERT_LT(c.data.size(), 8u << 20) << c.name;
        auto r = images::open_image("x", c.type, c.data);
        if (c.width == 0) {
            EXPECT_FALSE(r) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->width, c.width) << c.name;
        const std::size_t channels = r->pixels.size() / (std::size_t(r->width) * r->height);
        for (std::size_t i = 0; i < r->pixels.size(); ++i)
            if (channels < 4 || i % 4 != 3) {
                ASSERT_EQ(r->pixels[i], c.colour) << c.name << " at " << i;
            }
    }
}

// The strip offsets and byte counts of a little-endian TIFF's first picture.
std::vector<std::pair<std::uint32_t, std::uint32_t>> tiff_strips(const Bytes& b) {
    auto u16 = [&](std::size_t o) { return std::uint32_t(b.at(o)) | std::uint32_t(b.at(o + 1)) << 8; };
    auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
    std::vector<std::uint32_t> offsets, counts;
    const std::uint32_t ifd = u32(4);
    for (std::uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const std::size_t e = ifd + 2 + std::size_t(i) * 12;
        const std::uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        if (tag != 273 && tag != 279) continue;
        const std::size_t width = type == 3 ? 2 : 4;
        const std::size_t at = count * width <= 4 ? e + 8 : u32(e + 8);
        auto& out = tag == 273 ? offsets : counts;
        for (std::uint32_t k = 0; k < count; ++k) out.push_back(width == 2 ? u16(at + k * 2) : u32(at + k * 4));
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> strips;
    for (std::size_t k = 0; k < offsets.size() && k < counts.size(); ++k) strips.emplace_back(offsets[k], counts[k]);
    return strips;
}

// Compressed strips overwritten with noise do not decode: every TIFF reader
// says so instead of giving the picture black.
TEST(BadInput, TiffStripsThatDoNotDecodeAreAnError) {
    if (!have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const std::string dir = temp_dir();
    for (const char* compression : {"LZW", "Zip"}) {
        const Bytes good = convert(300, 200, pattern_rgba(300, 200), "tiff",
                                   std::string("-alpha off -compress ") + compression);
        ASSERT_EQ(good[0], 'I') << compression;
        auto whole = images::open_image("a.tif", "image/tiff", good);
        ASSERT_TRUE(whole) << compression << ": " << whole.error().message();
        Bytes damaged = good;
        std::uint32_t noise = 12345;
        const auto strips = tiff_strips(good);
        ASSERT_FALSE(strips.empty()) << compression;
        for (auto [offset, count] : strips)
            for (std::uint32_t i = 0; i < count; ++i) {
                noise = noise * 1103515245u + 12345u;
                damaged.at(offset + i) = std::uint8_t(noise >> 16);
            }
        auto r = images::open_image("a.tif", "image/tiff", damaged);
        EXPECT_FALSE(r) << compression;
        const std::string path = dir + "/damaged.tif";
        write_file(path, damaged);
        EXPECT_FALSE(platform::scaled_decode(path, 480).ok()) << compression;
        write_file(path, good);
        EXPECT_TRUE(platform::scaled_decode(path, 480).ok()) << compression;
        std::remove(path.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vellora::media
