/*
 * Builds PSD files in memory, decodes them and compares the result with expected pixels or errors.
 * A test typically fills a Psd description, lets psd_file() serialise it, and passes the bytes to
 * decode_psd_composite() when the merged picture alone matters, or to decode_psd() when the choice
 * between composite and thumbnail resource matters. The thumbnail tests that must rule the
 * composite out set mode 7 and leave the image section off. One group of tests needs an external
 * converter and skips itself where there is none.
 */
#include "libs/media/images/psd.h"

#include <gtest/gtest.h>

#include "libs/media/testing/fixtures.h"
#include "libs/media/testing/log_capture.h"

namespace vellora::media::images::psd {
namespace {

using namespace vellora::media::testing;

// Channels are laid out one after another, and sample i of channel c holds c * 60 + i * 7 cut to
// eight bits: pixel 2 of channel 1 is 74, while pixel 14 of channel 3 is 278 and wraps to 22.
// Neighbouring samples differ, so a swapped channel or a shifted row changes the comparison.
Bytes planar_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    Bytes p;
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < w * h; ++i) p.push_back(std::uint8_t(c * 60 + i * 7));
    return p;
}

// An RGB document with a fourth channel.
Psd four_channels(std::uint16_t version, std::uint32_t w, std::uint32_t h, Bytes planar) {
    // Fields not set here keep the defaults of Psd. The planar bytes must hold w * h samples for
    // each of the four channels.
    Psd p;
    p.version = version;
    p.width = w;
    p.height = h;
    p.channels = 4;
    p.planar = std::move(planar);
    return p;
}

TEST(PsdComposite, EachCompressionYieldsTheCompositePixelsAndNoResourceIsRead) {
    for (std::uint16_t compression : {0, 1, 2}) {
        for (std::uint16_t version : {1, 2}) {
            Psd p = four_channels(version, 5, 3, planar_rgb(5, 3, 4));
            p.compression = compression;
            p.layer_count = -1;  // the fourth channel is the composite's transparency
            // A broken resource would fail the walk: the composite path must not read it.
            p.resources.push_back({1036, "", to_bytes("broken")});
            // decode_psd() is called here, not the composite decoder, because the test is about
            // its choice: a composite that decodes must end the work before the resources matter.
            auto r = decode_psd(psd_file(p));
            ASSERT_TRUE(r) << compression << ": " << r.error().message();
            ASSERT_EQ(r->color_type, ColorType::Rgba8);
            ASSERT_EQ(r->width, 5u);
            // The result is interleaved and the input planar. Pixel 2, channel 1 is byte 2 * 4 + 1
            // = 9 of the result and byte 15 + 2 = 17 of the input, both holding 74.
            for (std::uint32_t i = 0; i < 15; ++i)
                for (std::uint32_t c = 0; c < 4; ++c)
                    ASSERT_EQ(r->pixels[i * 4 + c], p.planar[c * 15 + i]) << compression << " " << i << " " << c;
        }
    }
}

// A flattened document's extra channel is a saved selection: only a
// negative layer count makes the first one the composite's transparency.
TEST(PsdComposite, AnExtraChannelIsTransparencyOnlyWhereTheLayerCountSaysSo) {
    // Version 2 widens length fields in the layer section, so the count sits at another offset and
    // both versions have to be tried.
    for (std::uint16_t version : {1, 2}) {
        // An absent count must act like a positive one: the fourth channel is then ignored.
        for (auto count : {std::optional<std::int16_t>(), std::optional<std::int16_t>(1), std::optional<std::int16_t>(-1)}) {
            for (std::uint16_t compression : {0, 1}) {
                Psd p = four_channels(version, 2, 1, {0, 0, 0, 0, 255, 255, 0, 128});  // blue, a half-grey fourth channel
                p.compression = compression;
                p.layer_count = count;
                auto r = decode_psd_composite(psd_file(p));
                ASSERT_TRUE(r) << r.error().message();
                const bool transparent = count && *count < 0;
                // Blue stays 255 at alpha 0 and at alpha 128, so the colours are neither
                // multiplied by alpha nor blended with a background. An ignored fourth channel
                // still gives four bytes a pixel, with alpha 255.
                EXPECT_EQ(r->pixels, (Bytes{0, 0, 255, std::uint8_t(transparent ? 0 : 255), 0, 0, 255,
                                            std::uint8_t(transparent ? 128 : 255)}))
                    << version << " " << (count ? *count : 0) << " " << compression;
            }
        }
        // A deep document keeps its layers, and their count, in an "Lr16"
        // block after an empty layer info, here behind another block.
        for (std::int16_t count : {-1, 1}) {
            Psd p = four_channels(version, 2, 1, {0, 0, 0, 0, 255, 255, 0, 128});
            const int w = version == 2 ? 8 : 4;
            Bytes sec(std::size_t(w) + 4, 0);  // no layer info, no global mask
            // Both signature and key pairs are appended first; the next insertion goes eight bytes
            // before the end, which is between them, and so becomes the body of the first block.
            for (const char* c : {"8BIMPatt", "8BIMLr16"}) sec.insert(sec.end(), c, c + 8);
            // The length field says 3 although four bytes follow it. A reader that skips 3 without
            // the pad lands one byte early and misses the next block.
            sec.insert(sec.end() - 8, {0, 0, 0, 3, 7, 7, 7, 0});  // a 3-byte block padded to 4
            const int lw = version == 2 ? 8 : 4;
            // The length of the second block is big-endian: zeros, then a final 2 for the two
            // count bytes. It takes eight bytes in version 2, while the block before it keeps a
            // four-byte length in both versions.
            for (int k = lw - 1; k >= 0; --k) sec.push_back(std::uint8_t(k == 0 ? 2 : 0));
            // The cast to unsigned makes the shift well defined for -1, which is written as FF FF;
            // 1 is written as 00 01.
            sec.push_back(std::uint8_t(std::uint16_t(count) >> 8));
            sec.push_back(std::uint8_t(std::uint16_t(count)));
            p.layer_section = sec;
            auto r = decode_psd_composite(psd_file(p));
            ASSERT_TRUE(r) << r.error().message();
            // Byte 7 is the alpha of the second pixel, whose fourth-channel sample is 128.
            EXPECT_EQ(r->pixels[7], count < 0 ? 128 : 255) << version << " " << count;
        }
    }
}

// Compares the two compressions with each other and not with fixed pixels, so it covers row
// placement for channel counts with and without extras; the colour values themselves are checked
// in ColourModes.
TEST(PsdComposite, RleRowsLandWhereRawRowsDo) {
    struct Case {
        std::uint16_t mode, channels;
    } cases[] = {{1, 1}, {1, 2}, {8, 2}, {3, 3}, {3, 4}, {3, 5}, {4, 5}};
    for (const auto& c : cases) {
        Psd p;
        p.mode = c.mode;
        p.channels = c.channels;
        p.width = 4;
        p.height = 3;
        p.planar.resize(std::size_t(c.channels) * 12);
        // The multiplier 37 is odd, so the values repeat only after 256 samples. The largest case
        // has 5 * 12 = 60, which makes each sample unique and a misplaced row visible.
        for (std::size_t i = 0; i < p.planar.size(); ++i) p.planar[i] = std::uint8_t(i * 37 + 5);
        auto raw = decode_psd_composite(psd_file(p));
        p.compression = 1;
        auto rle = decode_psd_composite(psd_file(p));
        ASSERT_TRUE(raw && rle) << c.mode << "/" << c.channels;
        EXPECT_EQ(rle->pixels, raw->pixels) << c.mode << "/" << c.channels;
    }
}

TEST(PsdComposite, ColourModes) {
    struct Case {
        const char* name;
        std::uint16_t mode, depth, channels;
        Bytes planar;
        Bytes mode_data;
        std::array<std::uint8_t, 4> first;
    };
    // An indexed palette holds 256 reds, then 256 greens, then 256 blues. Index 5 therefore reads
    // bytes 5, 261 and 517, giving 11, 22, 33.
    Bytes pal(768, 0);
    pal[5] = 11; pal[256 + 5] = 22; pal[512 + 5] = 33;
    // Some rows rest on conventions of the format: a set bit in a bitmap is black, CMYK samples
    // are stored inverted so that 255 means no ink, and Lab a and b are neutral at 128. Samples of
    // 16 bits keep their high byte, as 0x8001 becomes 0x80.
    Case cases[] = {
        {"grey", 1, 8, 1, {77}, {}, {77, 77, 77, 255}},
        {"grey 16", 1, 16, 1, {0x80, 0x01}, {}, {0x80, 0x80, 0x80, 255}},
        {"duotone", 8, 8, 1, {12}, to_bytes("duotone data"), {12, 12, 12, 255}},
        {"bitmap black", 0, 1, 1, {0x80}, {}, {0, 0, 0, 255}},
        {"indexed", 2, 8, 1, {5}, pal, {11, 22, 33, 255}},
        {"cmyk no ink", 4, 8, 4, {255, 255, 255, 255}, {}, {255, 255, 255, 255}},
        {"cmyk full black", 4, 8, 4, {255, 255, 255, 0}, {}, {0, 0, 0, 255}},
        {"lab white", 9, 8, 3, {255, 128, 128}, {}, {255, 255, 255, 255}},
        {"rgb 16", 3, 16, 3, {0x10, 0, 0x20, 0, 0x30, 0}, {}, {0x10, 0x20, 0x30, 255}},
    };
    for (const auto& c : cases) {
        for (std::uint16_t compression : {0, 1, 2}) {
            Psd p;
            p.mode = c.mode;
            p.depth = c.depth;
            p.channels = c.channels;
            p.planar = c.planar;
            p.mode_data = c.mode_data;
            p.compression = compression;
            auto r = decode_psd_composite(psd_file(p));
            ASSERT_TRUE(r) << c.name << " " << compression << ": " << r.error().message();
            // A tolerance of one step leaves room for rounding in the colour conversions. Alpha is
            // compared too, so even a grey source must come out with four bytes.
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(r->pixels[std::size_t(k)], c.first[std::size_t(k)], 1) << c.name << " " << compression << " " << k;
        }
    }
    // Multichannel and CMYK at 32 bits are refused by the composite.
    for (auto [mode, depth] : {std::pair{7, 8}, std::pair{4, 32}, std::pair{2, 16}}) {
        // The third pair, indexed at 16 bits, must be refused as well. Sixteen bytes are enough
        // for one pixel of four 32-bit channels, the widest pair here.
        Psd p;
        p.mode = std::uint16_t(mode);
        p.depth = std::uint16_t(depth);
        p.channels = 4;
        p.planar = Bytes(16, 0);
        EXPECT_FALSE(decode_psd_composite(psd_file(p))) << mode << "/" << depth;
    }
}

TEST(PsdThumbnail, RefusedCompositeFallsBackToTheJpegResourceAfterOneWarning) {
    // The capture has to exist before the decode, or the warning would be logged before anyone
    // counts it.
    LogCapture logs;
    Psd p;
    p.mode = 7;  // multichannel: no composite
    p.resources.push_back({1000, "abc", Bytes(3, 1)});  // odd name and data sizes, with their pads
    p.resources.push_back({1036, "", psd_thumbnail_resource(1, 4, 2, 12, jpeg(4, 2, pattern_rgba(4, 2)))});
    // With no image data in the file, the 4 by 2 result can only come from the resource.
    p.image_section = false;
    auto r = decode_psd(psd_file(p));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 4u);
    EXPECT_EQ(r->height, 2u);
    EXPECT_EQ(logs.count("Failed to decode PSD image data"), 1u);
}

TEST(PsdThumbnail, ImageMagickPsdDecodes) {
    if (!have_convert()) GTEST_SKIP();
    Bytes px = pattern_rgba(6, 4);
    auto r = decode_psd(convert(6, 4, px, "psd"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 6u);
    EXPECT_EQ(r->height, 4u);
    // Another writer's transparent document keeps its transparency.
    for (std::size_t i = 0; i < 24; ++i) px[i * 4 + 3] = std::uint8_t(i % 3 == 0 ? 0 : 255);
    auto t = decode_psd(convert(6, 4, px, "psd"));
    ASSERT_TRUE(t) << t.error().message();
    // Alpha alone is compared here, not the colours under it.
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(t->pixels[i * 4 + 3], px[i * 4 + 3]) << i;
}

TEST(PsdThumbnail, ResourceWalkCases) {
    Bytes raw_payload;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 15; ++x) raw_payload.push_back(std::uint8_t(y * 100 + x));
        raw_payload.push_back(0xEE);  // one padding byte per row
    }
    // The 1033 case puts junk in the later 1036 resource, so it passes only if the first thumbnail
    // found wins. With a stride of 0 the header claims 131840 * 1000 pixels, 395,520,000 bytes of
    // RGB, against a payload of 6 bytes.
    struct Case {
        const char* name;
        std::vector<PsdResource> resources;
        const char* error;  // nullptr: an image
    } cases[] = {
        {"raw stride 16", {{1036, "", psd_thumbnail_resource(0, 5, 2, 16, raw_payload)}}, nullptr},
        {"1033 before 1036", {{1033, "x", psd_thumbnail_resource(0, 5, 2, 16, raw_payload)}, {1036, "", to_bytes("junk")}}, nullptr},
        {"no thumbnail", {{1000, "n", Bytes(4, 0)}}, "Unable to find any thumbnail in the PSD file"},
        {"empty section", {}, "Unable to find any thumbnail in the PSD file"},
        {"size 20", {{1036, "", Bytes(20, 0)}}, nullptr},
        {"payload too short", {{1036, "", psd_thumbnail_resource(0, 5, 2, 16, Bytes(10, 0))}},
         "Unable to create an RGB image from the decoded thumbnail payload"},
        // Found by fuzzing: a stride of 0 let 34 bytes make a black image near the decode budget.
        {"stride 0", {{1036, "", psd_thumbnail_resource(0, 131840, 1000, 0, Bytes(6, 0))}},
         "Unable to create an RGB image from the decoded thumbnail payload"},
    };
    for (auto& c : cases) {
        Psd p;
        p.mode = 7;
        p.resources = c.resources;
        p.image_section = false;
        Bytes file = psd_file(p);
        // This case has its own checks and leaves the loop early, so its null error field is not
        // taken to mean an image.
        if (std::string(c.name) == "size 20") {
            // Twenty bytes cannot hold the 28-byte thumbnail header. The added bytes make the file
            // itself long enough, so the end of file reported must come from the bound of the
            // resource.
            file.insert(file.end(), 28, 0);  // 28 more bytes after the 20-byte resource
            // The reader is called directly to see the IO error itself, before decode_psd() turns
            // it into its own error type.
            MemReader r(file);
            auto t = read_psd_thumbnail(r);
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message, "Unexpected EOF when decoding thumbnail resource");
            EXPECT_EQ(t.error().kind, IoKind::UnexpectedEof);
            continue;
        }
        auto r = decode_psd(file);
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            // Two rows of five RGB pixels are 30 bytes; the 32 bytes of payload lose one pad byte
            // per row.
            ASSERT_EQ(r->pixels.size(), 5u * 2 * 3) << c.name;
            // A pad byte left in place would put 0xEE, or 238, here instead of 100.
            EXPECT_EQ(r->pixels[15], 100) << c.name;  // second row starts after the dropped pad byte
            EXPECT_EQ(r->pixels[14], 14) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST(PsdThumbnail, SignatureAndPads) {
    auto png_sig = decode_psd(png(1, 1, solid_rgba(1, 1, 0, 0, 0, 255)));
    ASSERT_FALSE(png_sig);
    EXPECT_EQ(png_sig.error().message(), "Invalid PSD file signature: [137, 80, 78, 71]");
    EXPECT_EQ(png_sig.error().kind, MediaError::Kind::Io);

    // A thumbnail that ends at an odd position as the last byte of the file.
    Psd p;
    p.mode = 7;
    p.image_section = false;
    // A 28-byte header and 3 bytes of payload make 31, an odd size that calls for a pad byte. With
    // no image section after it, that pad is the last byte of the file.
    p.resources.push_back({1036, "", psd_thumbnail_resource(0, 1, 1, 3, Bytes{1, 2, 3})});
    Bytes file = psd_file(p);
    file.pop_back();  // the data pad byte
    auto r = decode_psd(file);
    // The thumbnail bytes are complete, yet the missing pad still counts as an unexpected end of
    // file.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_kind, IoKind::UnexpectedEof);
}

TEST(PsdThumbnail, HugeDocumentReturnsItsThumbnailWithoutDecodingTheComposite) {
    Psd p;
    // The header claims 90,000,000,000 pixels, so success here depends on the size being judged
    // before any composite is decoded.
    p.width = 300000;
    p.height = 300000;
    p.resources.push_back({1036, "", psd_thumbnail_resource(0, 2, 1, 6, Bytes{1, 2, 3, 4, 5, 6})});
    p.planar = Bytes(64, 0);  // far less than the header declares
    auto r = decode_psd(psd_file(p));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 2u);
}

}  // namespace
}  // namespace vellora::media::images::psd
