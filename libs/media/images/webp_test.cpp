#include "libs/media/images/webp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <webp/demux.h>

#include <string>

#include "libs/media/images/load.h"
#include "libs/media/testing/fixtures.h"

namespace vellora::media::images::webp {
namespace {

using namespace vellora::media::testing;

bool fits_decode_budget_once(std::uint64_t w, std::uint64_t h) { return w * h * 4 <= kDecodeBudget; }

std::uint64_t peak_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::uint64_t(u.ru_maxrss) * 1024;
}

TEST(WebP, AnimatedFileGivesItsFirstFrameAtTheCanvasSize) {
    Bytes b = webp_animated(6, 4, 3);
    auto r = load_webp(b);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 6u);
    EXPECT_EQ(r->height, 4u);
    EXPECT_EQ(r->color_type, ColorType::Rgba8);
    ASSERT_EQ(r->pixels.size(), 6u * 4 * 4);
    EXPECT_EQ(r->pixels[0], 255);  // the first frame is red
    EXPECT_EQ(r->pixels[1], 0);
    auto dims = webp_dimensions(b);
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->first, 6u);
    EXPECT_EQ(dims->second, 4u);
}

// An animation whose first frame is `fw` x `fh` at (`x`, `y`) of its canvas,
// with colour and alpha changing over the frame, as the codec stores it.
Bytes first_frame_at(int cw, int ch, int fw, int fh, int x, int y, bool lossless) {
    Bytes px(std::size_t(fw) * fh * 4);
    for (int j = 0; j < fh; ++j)
        for (int i = 0; i < fw; ++i) {
            auto* p = &px[(std::size_t(j) * fw + i) * 4];
            p[0] = std::uint8_t(i * 37), p[1] = std::uint8_t(j * 53), p[2] = std::uint8_t(i * j);
            p[3] = std::uint8_t((i + j) % 3 == 0 ? 255 : (i * 29 + j * 11) % 256);
        }
    return webp_animation(std::uint32_t(cw), std::uint32_t(ch), std::uint32_t(fw), std::uint32_t(fh), px, std::uint32_t(x),
                          std::uint32_t(y), lossless);
}

// The first frame as the codec's own animation decoder shows it.
Bytes shown_by_the_animation_decoder(const Bytes& b) {
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    opts.color_mode = MODE_RGBA;
    WebPData wd{b.data(), b.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int ts = 0;
    Bytes out;
    if (dec && WebPAnimDecoderGetInfo(dec, &info) && WebPAnimDecoderGetNext(dec, &frame, &ts))
        out.assign(frame, frame + std::size_t(info.canvas_width) * info.canvas_height * 4);
    WebPAnimDecoderDelete(dec);
    return out;
}

TEST(WebP, AnimatedFirstFrameIsTheOneTheAnimationDecoderShows) {
    struct Case {
        int cw, ch, fw, fh, x, y;
        bool lossless;
    };
    for (const Case c : {Case{6, 4, 6, 4, 0, 0, true}, Case{40, 30, 17, 9, 10, 6, true}, Case{40, 30, 17, 9, 22, 20, false},
                         Case{64, 48, 64, 48, 0, 0, false}, Case{33, 21, 1, 1, 32, 20, true}}) {
        SCOPED_TRACE(::testing::Message() << c.cw << "x" << c.ch << " frame " << c.fw << "x" << c.fh << " at " << c.x << ","
                                        << c.y << (c.lossless ? " lossless" : " lossy"));
        const Bytes b = first_frame_at(c.cw, c.ch, c.fw, c.fh, c.x, c.y, c.lossless);
        const Bytes want = shown_by_the_animation_decoder(b);
        ASSERT_FALSE(want.empty());
        auto r = load_webp(b);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->width, std::uint32_t(c.cw));
        EXPECT_EQ(r->height, std::uint32_t(c.ch));
        EXPECT_EQ(r->pixels, want);
    }
}

TEST(WebP, AnimatedCanvasCountsThriceAgainstTheBudget) {
    // A canvas of 16384009 x 7 fits the budget once, but the animation decoder
    // keeps two and the frame is copied out: found by fuzzing, where the three
    // came to 1.3 GiB for a file of 140 bytes.
    Bytes b = webp_animated(9, 7, 2);
    ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "VP8X");
    b[24] = 0x08, b[25] = 0x00, b[26] = 0xFA;
    auto r = load_webp(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WebP error: 'WebP error: Image of 16384009x7 exceeds the decoding memory limit'");
    EXPECT_TRUE(load_webp(webp_animated(9, 7, 2)));
}

TEST(WebP, CanvasFarLargerThanTheFile) {
    // Found by fuzzing: a 13-byte lossless header declaring a large canvas had
    // the whole canvas zero-filled before the codec found no data.
    Bytes header = {'V', 'P', '8', 'L', 0x32, 0x2F, 0x00, 0x00, 0x2F, 0xFF, 0xFF, 0xFF, 0x07};
    const std::uint64_t before = peak_rss_bytes();
    auto bad = load_webp(header);
    ASSERT_FALSE(bad);
    // Its canvas fits the budget once, not beside the codec's own picture.
    EXPECT_EQ(bad.error().message().rfind("WebP error: 'WebP error: ", 0), 0u) << bad.error().message();
    EXPECT_LT(peak_rss_bytes() - before, std::uint64_t{64} << 20);
    // One colour over 512 x 512 compresses past that ratio and still decodes whole.
    Bytes flat = testing::webp(512, 512, solid_rgba(512, 512, 10, 200, 30, 255));
    ASSERT_LT(flat.size(), 512u * 512 * 4 / 1024);
    auto r = load_webp(flat);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pixels, solid_rgba(512, 512, 10, 200, 30, 255));
}

TEST(WebP, ACanvasDecodedInTheCodecsBufferCountsTwiceAgainstTheBudget) {
    // Found by fuzzing: 12 bytes of lossless bitstream that decode whole to
    // a canvas within the budget once; the codec's own picture, its output
    // and the copy came to about 1 GB at once. Refused before the codec
    // allocates anything.
    Bytes tiny = {0x2F, 0xFF, 0xFF, 0xFF, 0x06, 0x9A, 0x66, 0x66, 0x66, 0x08, 0x53, 0x02};
    auto dims = webp_dimensions(tiny);
    ASSERT_TRUE(dims);
    ASSERT_TRUE(fits_decode_budget_once(dims->first, dims->second));
    const std::uint64_t before = peak_rss_bytes();
    auto r = load_webp(tiny);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("exceeds the decoding memory limit"), std::string::npos) << r.error().message();
    EXPECT_LT(peak_rss_bytes() - before, std::uint64_t{64} << 20);
}

TEST(WebP, FeatureErrorsNestTheirPrefix) {
    auto r = load_webp({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WebP error: 'WebP error: Failed to get features: 7'");
    Bytes junk = to_bytes("RIFF\x10\0\0\0WEBPjunkjunkjunk");
    auto j = webp_dimensions(junk);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().text.rfind("WebP error: Failed to get features: ", 0), 0u) << j.error().text;
}

TEST(WebP, EncodeOnePixelDecodesBack) {
    Bytes px{10, 20, 30, 255};
    auto enc = encode_webp(px, 1, 1, 75);
    ASSERT_TRUE(enc) << enc.error().message();
    auto dec = load_webp(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->width, 1u);
    EXPECT_EQ(dec->height, 1u);
    EXPECT_EQ(dec->pixels.size(), 4u);
}

TEST(WebP, AlphaIsKeptAndOpaqueFilesDecodeWithFullAlpha) {
    auto with = load_webp(testing::webp(3, 3, solid_rgba(3, 3, 9, 8, 7, 90)));
    ASSERT_TRUE(with);
    for (std::size_t i = 3; i < with->pixels.size(); i += 4) EXPECT_EQ(with->pixels[i], 90);
    Bytes opaque = testing::webp(5, 5, solid_rgba(5, 5, 9, 8, 7, 255), false);
    auto without = load_webp(opaque);
    ASSERT_TRUE(without);
    for (std::size_t i = 3; i < without->pixels.size(); i += 4) EXPECT_EQ(without->pixels[i], 255);
}

TEST(WebP, TheGeneralDecoderUsesTheBridge) {
    auto r = open_image("a.webp", "application/octet-stream", webp_animated(2, 2, 2));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 2u);
}

}  // namespace
}  // namespace vellora::media::images::webp
