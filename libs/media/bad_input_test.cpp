// Every fixture cut short and with damaged length fields goes through the
// loader: each gives an error or an image, nothing crashes, no allocation
// passes the budget (AddressSanitizer reports one), and the next valid file
// still decodes.
#include <gtest/gtest.h>

#include "libs/media/colors/palette.h"
#include "libs/media/images/load.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"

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

}  // namespace
}  // namespace vellora::media
