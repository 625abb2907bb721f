/*
 * Checks which reader the loader picks, what the decoders return and which errors come back for
 * empty, short, cut or oversized input. Most inputs are built in memory, by fixture helpers or
 * byte by byte, so the expected pixels are known beforehand; some come from the external convert
 * tool, and those checks are skipped where it is missing. File tests write into a temporary
 * directory and hold the file decoders to the result of the in-memory ones. Each test builds its
 * own data, so they can run in any order.
 */
#include "libs/media/images/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <zlib.h>

#include "libs/media/images/decode.h"
#include "libs/media/images/encode.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace vellora::media::images {
namespace {

using namespace vellora::media::testing;

// Gives a view, not a copy. A temporary passed through it lives until the end of the full
// expression, which is long enough for a decode call but not for a span kept in a variable.
std::span<const std::uint8_t> S(const Bytes& b) { return b; }

// The emptiness check comes ahead of the type branches, so even SVG, which has an error of its
// own, reports empty data here.
TEST(LoadImage, EmptyDataFailsBeforeTheTypeIsLookedAt) {
    for (const char* type : {"image/png", "image/psd", "application/pdf", "image/svg+xml", "", "image/webp"}) {
        auto r = load_image("a.png", type, {});
        ASSERT_FALSE(r) << type;
        EXPECT_EQ(r.error().kind, MediaError::Kind::InvalidImage);
        EXPECT_EQ(r.error().message(), "Invalid image: 'Image data is empty'");
    }
}

// Mostly one small PNG is sent under types that do not fit it, so the complaint shows which reader
// received it. The PSD reader, for example, quotes 137, 80, 78, 71, the first four bytes of a PNG.
TEST(LoadImage, DispatchByType) {
    const Bytes png_bytes = png(3, 2, pattern_rgba(3, 2));
    // A PDF without a thumbnail: the "no thumbnail" error proves that the AI reader was reached,
    // while the "not AI" error proves that the name kept it out.
    const Bytes pdf = ai_pdf(std::nullopt);
    struct Case {
        const char* name;
        const char* file;
        const char* type;
        const Bytes* data;
        const char* error;  // nullptr: decodes
    } cases[] = {
        {"pdf with AI name", "art.AI", "application/pdf", &pdf, "Invalid image: 'The AI file contains no thumbnail'"},
        {"pdf with pdf name", "doc.pdf", "application/pdf", &pdf, "Invalid image: 'The file is in PDF format, not AI'"},
        {"pdf without name", "", "application/pdf", &pdf, "Invalid image: 'The file is in PDF format, not AI'"},
        {"svg", "a.svg", "image/svg+xml", &png_bytes, "The image format SVG is not supported"},
        {"png as jpeg", "a.jpg", "image/jpeg", &png_bytes, nullptr},
        {"capital psd type takes the general decode", "a.psd", "IMAGE/PSD", &png_bytes, nullptr},
        {"psd type goes to the psd reader", "a.psd", "image/psd", &png_bytes,
         "Invalid PSD file signature: [137, 80, 78, 71]"},
        {"postscript goes to the eps reader", "a.eps", "application/postscript", &png_bytes,
         "Invalid image: 'Invalid EPS header'"},
        {"indesign", "a.indd", "application/x-indesign", &png_bytes,
         "Invalid image: 'The file does not match InDesign's GUID'"},
    };
    for (const auto& c : cases) {
        auto r = load_image(c.file, c.type, S(*c.data));
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            // The fixture is 3 pixels wide, so this also tells that the PNG was decoded although
            // its type said JPEG or PSD.
            EXPECT_EQ(r->width, 3u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST(GuessFormat, SignatureTable) {
    // Fills up to 16 bytes, the shortest input guess_format looks at, so that a row fails or
    // passes by its signature and not by its length. Longer input is left uncut.
    auto pad = [](std::string_view s) {
        Bytes b(s.begin(), s.end());
        b.resize(std::max<std::size_t>(b.size(), 16), 'x');
        return b;
    };
    struct Case {
        Bytes data;
        // Empty means that guess_format must refuse the bytes.
        std::optional<ImageFormat> want;
    } cases[] = {
        {pad("\x89PNG\r\n\x1A\n"), ImageFormat::Png},
        {pad("\xFF\xD8\xFF"), ImageFormat::Jpeg},
        {pad("GIF87a"), ImageFormat::Gif},
        {pad("GIF89a"), ImageFormat::Gif},
        {pad(std::string_view("RIFF\0\0\0WEBP", 11)), ImageFormat::WebP},  // offset 7
        {pad(std::string_view("RIFF\0\0\0\0WEBP", 12)), ImageFormat::WebP},  // offset 8
        {pad(std::string_view("RIFF\0\0\0\0WAVEfmt ", 16)), std::nullopt},  // a WAV file
        {pad(std::string("MM\0*", 4)), ImageFormat::Tiff},
        {pad(std::string("II*\0", 4)), ImageFormat::Tiff},
        {pad("BM"), ImageFormat::Bmp},
        {pad(std::string("\0\0\1\0", 4)), ImageFormat::Ico},
        {pad("#?RADIANCE"), ImageFormat::Hdr},
        {pad("P6"), ImageFormat::Pnm},
        {pad("P7"), ImageFormat::Pnm},
        {pad("P8"), std::nullopt},
        {pad("DDS "), std::nullopt},
        {pad("farbfeld"), std::nullopt},
        {pad("qoif"), std::nullopt},
        {pad("\x76\x2F\x31\x01"), std::nullopt},
        {to_bytes("\x89PNG\r\n\x1A\nabcdefg"), std::nullopt},  // 15 bytes
    };
    for (const auto& c : cases) {
        auto r = guess_format(S(c.data));
        if (c.want) {
            // Rows hold at least 15 bytes, so taking the first 8 for the failure text stays in
            // range.
            ASSERT_TRUE(r) << std::string(c.data.begin(), c.data.begin() + 8);
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << std::string(c.data.begin(), c.data.begin() + 8);
            EXPECT_EQ(r.error().kind, MediaError::Kind::Image);
        }
    }
}

TEST(LoadImage, ShortUndecodableBytesGiveTheUnrecognisedFormatError) {
    // Eight signature bytes and three more make 11. Whatever the first try reports, guess_format
    // refuses 15 bytes or fewer, and its error is the one decode_general returns, even though the
    // PNG signature is complete.
    Bytes b = to_bytes("\x89PNG\r\n\x1A\nabc");
    auto r = load_image("a.png", "image/png", S(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The image format could not be determined");
}

TEST(LoadImage, GeneralDecoderFormats) {
    if (!have_convert()) GTEST_SKIP() << "convert is not installed";
    const Bytes px = pattern_rgba(7, 5);
    // The names are output formats of convert. "ff" is farbfeld, which guess_format does not know,
    // so that file decodes only if decoder_guess claims it.
    for (const char* fmt : {"gif", "bmp", "ico", "ppm", "pgm", "pbm", "pam", "tiff", "tga", "hdr", "ff"}) {
        Bytes b = convert(7, 5, px, fmt);
        // TGA has no signature: the loader cannot guess it, its adapter reads it.
        auto r = std::string(fmt) == "tga" ? decode_as(ImageFormat::Tga, S(b))
                                           : open_image(std::string("x.") + fmt, "image/x-whatever", S(b));
        ASSERT_TRUE(r) << fmt << ": " << r.error().message();
        EXPECT_EQ(r->width, 7u) << fmt;
        EXPECT_EQ(r->height, 5u) << fmt;
        auto rgba = to_rgba8(*r);
        // Four bytes for each of the 35 pixels, 140 in all; the size is settled before the loop
        // below indexes both buffers.
        ASSERT_EQ(rgba.size(), 7u * 5 * 4) << fmt;
        if (std::string(fmt) == "bmp" || std::string(fmt) == "ppm" ||
            std::string(fmt) == "tiff" || std::string(fmt) == "ff") {
            // Lossless formats give back the pixels (the TGA writer used here flags
            // bottom-up rows over top-down data, so its rows are not compared).
            for (std::size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], px[i]) << fmt << " byte " << i;
        }
    }
}

// Run-length bitmaps as 256- and 16-colour pictures are saved: RLE8 from
// another writer, RLE4 laid out by hand with an encoded run, an absolute run
// with its pad, a run after it and the end marks.
TEST(LoadImage, RunLengthBitmaps) {
    // Only the RLE8 half needs the tool; the RLE4 file further down is built by hand and is
    // checked on every machine.
    if (have_convert()) {
        Bytes px = solid_rgba(20, 6, 255, 0, 0, 255);
        // Paints a blue block, 8 wide and 4 high, into the red 20 x 6 picture, so rows hold both
        // one long run and runs that change colour. The pixel at x 5, y 1 starts at byte (20 + 5)
        // * 4 = 100, where red is cleared and blue, two bytes on, is set.
        for (int y = 1; y <= 4; ++y)
            for (int x = 5; x <= 12; ++x) px[std::size_t(y * 20 + x) * 4] = 0, px[std::size_t(y * 20 + x) * 4 + 2] = 255;
        Bytes b = convert(20, 6, px, "bmp3", "-type Palette -compress RLE");
        // Byte 30 is the low byte of the compression field, 16 bytes into the info header that
        // follows the 14-byte file header; 1 stands for RLE8. Without this check an uncompressed
        // file would pass and test nothing about runs.
        ASSERT_EQ(b[30], 1) << "the writer made no RLE8 file";
        auto r = open_image("x.bmp", "image/bmp", S(b));
        ASSERT_TRUE(r) << r.error().message();
        auto rgba = to_rgba8(*r);
        ASSERT_EQ(rgba.size(), px.size());
        for (std::size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], px[i]) << "byte " << i;
    }
    Bytes f = to_bytes(std::string("BM"));
    // Appends the low n bytes of v, lowest first, as BMP fields are stored.
    auto le = [&](std::uint32_t v, int n) { for (int k = 0; k < n; ++k) f.push_back(std::uint8_t(v >> (8 * k))); };
    // Rows are stored from the bottom. 04 12 is four pixels alternating colours 1 and 2, and 00 00
    // ends the row. 00 03 21 00 is three literal pixels 2, 1, 0 with the last half byte unused, 01
    // 30 is one pixel of colour 3, and 00 01 ends the bitmap.
    const Bytes stream = {0x04, 0x12, 0x00, 0x00, 0x00, 0x03, 0x21, 0x00, 0x01, 0x30, 0x00, 0x01};
    // File header, info header, four palette entries of 4 bytes and the 12 stream bytes: 14 + 40 +
    // 16 + 12 = 82.
    le(14 + 40 + 16 + std::uint32_t(stream.size()), 4);
    le(0, 4);
    // The pixel data begins after both headers and the palette, at byte 70.
    le(14 + 40 + 16, 4);
    // Info header size, then width 4 and height 2. The positive height is what makes the first
    // stored row the bottom one.
    for (std::uint32_t v : {40u, 4u, 2u}) le(v, 4);
    // One plane, then 4 bits per pixel.
    le(1, 2);
    le(4, 2);
    // Compression 2 is RLE4. The stream length, two unset resolutions, the count of 4 palette
    // colours and a zero for the important ones complete the 40 bytes.
    for (std::uint32_t v : {2u, std::uint32_t(stream.size()), 0u, 0u, 4u, 0u}) le(v, 4);
    for (std::uint32_t rgb : {0x000000u, 0xFF0000u, 0x00FF00u, 0x0000FFu}) le(rgb, 4);  // black, red, green, blue, stored B G R 0
    f.insert(f.end(), stream.begin(), stream.end());
    auto r4 = open_image("x.bmp", "image/bmp", S(f));
    ASSERT_TRUE(r4) << r4.error().message();
    // The second stored row comes out first: indexes 2, 1, 0, 3 are green, red, black and blue.
    // The bottom row repeats red and green from the alternating run.
    EXPECT_EQ(to_rgba8(*r4), (Bytes{0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255,      // top row
                                    255, 0, 0, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255}));  // bottom
}

TEST(LoadImage, PngAndJpegKeepTheirLayouts) {
    auto p = load_image("", "image/png", S(png(4, 4, solid_rgba(4, 4, 1, 2, 3, 100))));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->color_type, ColorType::Rgba8);
    // Byte 3 is the first pixel's alpha; 100 must survive as written, neither dropped nor
    // multiplied into the colours.
    EXPECT_EQ(p->pixels[3], 100);
    auto j = load_image("", "image/jpeg", S(jpeg(8, 8, solid_rgba(8, 8, 200, 10, 10, 255))));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->color_type, ColorType::Rgb8);
    // JPEG is lossy, so even a flat colour may come back a few steps off.
    EXPECT_NEAR(j->pixels[0], 200, 4);
}

// A PNG of 16-bit samples with no colour chunk at all, as many tools write
// them: IHDR, one IDAT, IEND.
Bytes png16_without_colour_chunks(int colour_type, std::uint32_t w, std::uint32_t h,
                                  const std::vector<std::uint16_t>& samples) {
    // PNG stores its integers with the highest byte first.
    auto be32 = [](Bytes& b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // The length field counts the data alone, while the CRC covers the type and the data but not
    // the length, hence the separate body.
    auto chunk = [&](Bytes& out, const char* type, const Bytes& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    Bytes ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // Bit depth 16 and the colour type, then the default compression, filter and interlace
    // methods, all zero.
    ihdr.insert(ihdr.end(), {16, static_cast<std::uint8_t>(colour_type), 0, 0, 0});
    // Counts samples, not pixels: a 2 x 2 RGB picture has 12 samples, so 6 a row. The sample count
    // must divide evenly by h, and h must not be zero.
    const std::size_t per_row = samples.size() / h;
    Bytes raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Each row starts with its filter type; 0 leaves the samples as they are.
        raw.push_back(0);
        for (std::size_t i = 0; i < per_row; ++i) {
            raw.push_back(static_cast<std::uint8_t>(samples[y * per_row + i] >> 8));
            raw.push_back(static_cast<std::uint8_t>(samples[y * per_row + i]));
        }
    }
    // compress needs room for the worst case and writes the real size back into packed_size, so
    // the buffer is cut to that afterwards. Bytes left behind it would end up in the IDAT chunk.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_size);
    EXPECT_EQ(compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    packed.resize(packed_size);
    Bytes out = to_bytes("\x89PNG\r\n\x1A\n");
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// With no gamma or sRGB chunk, 16-bit samples are what every reader shows
// (the 8-bit value times 257), not linear light brightened on the way down.
TEST(LoadImage, SixteenBitPngsWithoutColourChunksKeepTheirValues) {
    struct Case {
        const char* name;
        int colour_type;
        std::vector<std::uint16_t> samples;  // one pixel
        std::vector<std::uint8_t> want;
    };
    // Colour types 2, 0, 6 and 4 are RGB, grey, RGBA and grey with alpha. 128 * 257 is 0x8080, so
    // reducing it to 8 bits gives 128 again; treating it as linear light would give a brighter
    // value.
    const std::vector<Case> cases = {
        {"rgb", 2, {128 * 257, 64 * 257, 192 * 257}, {128, 64, 192}},
        {"grey", 0, {64 * 257}, {64}},
        {"rgba opaque", 6, {128 * 257, 64 * 257, 192 * 257, 65535}, {128, 64, 192, 255}},
        {"grey and alpha", 4, {64 * 257, 65535}, {64, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> samples;
        // The same pixel four times fills the 2 x 2 picture, so comparing the first pixel below is
        // enough.
        for (int i = 0; i < 4; ++i) samples.insert(samples.end(), c.samples.begin(), c.samples.end());
        const Bytes file = png16_without_colour_chunks(c.colour_type, 2, 2, samples);
        const test_support::TempDir tmp;
        const std::string path = tmp.path().string() + "/a.png";
        write_file(path, file);
        auto from_file = decode_file_as(*platform::linux_file_system(), ImageFormat::Png, path);
        ASSERT_TRUE(from_file.has_value());
        // The in-memory and the file decoder must both keep the values, so each result goes
        // through the same checks.
        for (const auto& img : {load_image("a.png", "image/png", S(file)), *from_file}) {
            ASSERT_TRUE(img) << img.error().message();
            ASSERT_GE(img->pixels.size(), c.want.size());
            for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(img->pixels[i], c.want[i]) << "sample " << i;
        }
    }
}

// The PNG with its one IDAT chunk cut into chunks of `piece` bytes.
Bytes png_with_split_data(const Bytes& file, std::size_t piece) {
    auto be32 = [](const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
    auto put32 = [](Bytes& b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // The 8-byte PNG signature is copied as it is; chunks begin right after it.
    Bytes out(file.begin(), file.begin() + 8);
    // A chunk is at least 12 bytes long: length, type and CRC around empty data. The loop stops
    // when less than that is left.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t len = be32(&file[at]);
        if (std::memcmp(&file[at + 4], "IDAT", 4) != 0) {
            out.insert(out.end(), file.begin() + at, file.begin() + at + 12 + len);
        } else {
            // The IDAT payloads of a PNG are joined into one zlib stream before unpacking, so they
            // may be cut anywhere. With pieces of 7, a payload of 20 bytes becomes chunks of 7, 7
            // and 6, each with its own length and CRC.
            for (std::size_t i = 0; i < len; i += piece) {
                const std::size_t n = std::min<std::size_t>(piece, len - i);
                Bytes body = to_bytes("IDAT");
                body.insert(body.end(), file.begin() + at + 8 + i, file.begin() + at + 8 + i + n);
                put32(out, static_cast<std::uint32_t>(n));
                out.insert(out.end(), body.begin(), body.end());
                put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
            }
        }
        // Steps by the length of the source chunk, not by what was written, which is longer after
        // a split.
        at += 12 + len;
    }
    return out;
}

// What follows the end chunk is not the image's: a download that reserved
// its space first leaves gigabytes of zeros there, which are not walked.
TEST(LoadImage, PngTailsAfterTheEndChunkAreLeftUnread) {
    const Bytes plain = png(64, 48, pattern_rgba(64, 48));
    // The reference for all the cases: neither splitting the data nor adding a tail may change the
    // picture.
    auto want = load_image("a.png", "image/png", S(plain));
    ASSERT_TRUE(want) << want.error().message();
    struct Case {
        const char* name;
        Bytes file;
        std::uint64_t zeros_after = 0;  // a hole this long after the bytes
    };
    Bytes garbage = plain;
    // Since 131 is odd, the values run through all 256 bytes before they repeat, giving a tail
    // with no long stretch of equal bytes.
    for (int i = 0; i < 200000; ++i) garbage.push_back(static_cast<std::uint8_t>(i * 131 % 256));
    Bytes fake_chunks = plain;  // empty "IDAT" heads, as a tail could hold them
    for (int i = 0; i < 20000; ++i) {
        // The length 12 is passed because the text contains zero bytes and would otherwise end at
        // the first. Each head declares no data, so a reader that walked the tail would find 20000
        // more chunks.
        const Bytes head = to_bytes(std::string("\0\0\0\0IDAT\0\0\0\0", 12));
        fake_chunks.insert(fake_chunks.end(), head.begin(), head.end());
    }
    const std::vector<Case> cases = {
        {"plain", plain},
        {"many data chunks", png_with_split_data(plain, 7)},
        {"zeros after the end", plain, std::uint64_t(4) << 30},
        {"many data chunks and zeros after the end", png_with_split_data(plain, 7), std::uint64_t(4) << 30},
        {"garbage after the end", garbage},
        {"empty data chunks after the end", fake_chunks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::TempDir tmp;
        const std::string path = tmp.path().string() + "/a.png";
        write_file(path, c.file);
        // Growing the file this way fills it with zeros; where the file system supports holes, the
        // 4 GiB take up hardly any disk space.
        if (c.zeros_after) std::filesystem::resize_file(path, c.file.size() + c.zeros_after);
        const auto started = std::chrono::steady_clock::now();
        auto got = decode_file_as(*platform::linux_file_system(), ImageFormat::Png, path);
        // Walking a 4 GiB tail twelve bytes at a time takes minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(*got) << got->error().message();
        EXPECT_EQ((*got)->width, want->width);
        EXPECT_EQ((*got)->height, want->height);
        EXPECT_EQ((*got)->color_type, want->color_type);
        EXPECT_EQ((*got)->pixels, want->pixels);
        // The hole exists only on disk and not in c.file, so decoding the bytes of those cases
        // would not meet the tail at all.
        if (!c.zeros_after) {
            auto from_bytes = load_image("a.png", "image/png", S(c.file));
            ASSERT_TRUE(from_bytes) << from_bytes.error().message();
            EXPECT_EQ(from_bytes->pixels, want->pixels);
        }
    }
}

TEST(LoadImage, AnimatedGifGivesItsFirstFrame) {
    if (!have_convert()) GTEST_SKIP();
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    // The first frame is red and the second blue, so the first pixel tells them apart: red at 255
    // with blue at 0 can only be the first.
    write_file(dir + "/a.png", png(4, 4, solid_rgba(4, 4, 255, 0, 0, 255)));
    write_file(dir + "/b.png", png(4, 4, solid_rgba(4, 4, 0, 0, 255, 255)));
    ASSERT_EQ(std::system(("convert -delay 10 " + dir + "/a.png " + dir + "/b.png " + dir + "/anim.gif").c_str()), 0);
    std::ifstream f(dir + "/anim.gif", std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), {});
    auto r = load_image("anim.gif", "image/gif", S(b));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pixels[0], 255);
    EXPECT_EQ(r->pixels[2], 0);
}

TEST(LoadImage, OpenExrGivesItsFloatPixels) {
    // Values a half float holds exactly.
    const std::vector<float> px = {0.0f, 0.5f, 1.0f, 1.0f, 2.0f, 0.25f, 0.125f, 0.5f, 4.0f, 8.0f, 0.75f, 0.0f};
    // Twelve floats make three RGBA pixels. The type has no branch in load_image and the signature
    // is not in guess_format, so the file decodes only through decoder_guess.
    auto r = open_image("a.exr", "image/x-exr", S(exr(3, 1, px)));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->width, 3u);
    ASSERT_EQ(r->height, 1u);
    ASSERT_EQ(r->color_type, ColorType::Rgba32F);
    std::vector<float> got(px.size());
    // Pixels are held as raw bytes, four to a float, so 12 floats take 48. They are copied out
    // rather than read through a cast pointer.
    ASSERT_EQ(r->pixels.size(), got.size() * 4);
    std::memcpy(got.data(), r->pixels.data(), r->pixels.size());
    // Exact equality is fair because no value was rounded; 2, 4 and 8 also show that light above 1
    // is not clipped.
    EXPECT_EQ(got, px);

    // Written without alpha, the picture comes back with three floats a pixel: 3 * 3 * 4 = 36
    // bytes.
    auto rgb = load_image("", "image/x-exr", S(exr(3, 1, px, false)));
    ASSERT_TRUE(rgb) << rgb.error().message();
    EXPECT_EQ(rgb->color_type, ColorType::Rgb32F);
    EXPECT_EQ(rgb->pixels.size(), 3u * 3 * 4);

    // Cut inside the header and inside the pixel data: an error, and the next file reads.
    const Bytes whole = exr(3, 1, px);
    for (std::size_t cut : {std::size_t(10), whole.size() / 2, whole.size() - 3}) {
        auto bad = load_image("", "image/x-exr", S(Bytes(whole.begin(), whole.begin() + long(cut))));
        ASSERT_FALSE(bad) << cut;
        EXPECT_EQ(bad.error().kind, MediaError::Kind::Image) << cut;
    }
    EXPECT_TRUE(load_image("", "image/x-exr", S(whole)));
}

TEST(LoadImage, GifRowsLandWhereTheyBelongPlainAndInterlaced) {
    if (!have_convert()) GTEST_SKIP();
    // One colour per row, so a row put in the wrong place shows.
    const std::uint32_t w = 3, h = 11;
    Bytes px;
    // Row 3, for example, is 60, 195, 21. The last row, 10, gives 200, 55, 70, so nothing
    // overflows a byte, and 11 colours fit a GIF palette without rounding.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) px.insert(px.end(), {std::uint8_t(y * 20), std::uint8_t(255 - y * 20), std::uint8_t(y * 7), 255});
    for (const char* args : {"-interlace none", "-interlace GIF"}) {
        auto r = load_image("a.gif", "image/gif", S(convert(w, h, px, "gif", args)));
        ASSERT_TRUE(r) << args << ": " << r.error().message();
        ASSERT_EQ(r->width, w);
        ASSERT_EQ(r->height, h);
        EXPECT_EQ(to_rgba8(*r), px) << args;
    }
}

TEST(LoadImage, HugeDeclaredSizesFailWithoutAllocating) {
    // Headers that declare 100000 x 100000 pixels over a few bytes of data.
    Bytes bmp = to_bytes(std::string("BM") + std::string(12, '\0'));
    // The pixel offset: 14 bytes of file header and 40 of info header.
    bmp[10] = 54;
    Bytes dib(40, 0);
    dib[0] = 40;
    dib[4] = 0xA0; dib[5] = 0x86; dib[6] = 0x01;  // 100000
    dib[8] = 0xA0; dib[9] = 0x86; dib[10] = 0x01;
    // One plane and 24 bits per pixel, which at the declared size would come to 30 GB.
    dib[12] = 1; dib[14] = 24;
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    Bytes pnm = to_bytes("P6\n100000 100000\n255\nabc");
    Bytes ff = to_bytes(std::string("farbfeld") + "\x00\x01\x86\xA0\x00\x01\x86\xA0" + "abcdefgh");
    Bytes hdr = to_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 30000\nabcd");
    // With no name and no type, only the leading bytes choose the decoder. load_image runs outside
    // the guard here, so an exception leaving it would fail the test instead of turning into an
    // error.
    for (const Bytes* b : {&bmp, &pnm, &ff, &hdr}) {
        auto r = load_image("", "", S(*b));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, MediaError::Kind::Image) << r.error().message();
    }
}

TEST(LoadImage, FileFormsDecodeAsTheBytesForms) {
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    struct Case {
        const char* name;
        ImageFormat format;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"png rgba", ImageFormat::Png, png(7, 5, pattern_rgba(7, 5))},
        {"png cut in the pixel data", ImageFormat::Png, [] {
             Bytes b = png(40, 30, pattern_rgba(40, 30));
             // Keeps two thirds of the file, so the header is whole and the pixel data breaks off.
             b.resize(b.size() * 2 / 3);
             return b;
         }()},
        {"png cut in the header", ImageFormat::Png, [] {
             Bytes b = png(4, 4, pattern_rgba(4, 4));
             // Signature, chunk length, chunk type and width take 20 bytes, so the cut falls
             // inside the header, just before the height.
             b.resize(20);
             return b;
         }()},
    };
    if (have_convert()) {
        cases.push_back({"tiff", ImageFormat::Tiff, convert(9, 6, pattern_rgba(9, 6), "tiff")});
        Bytes cut = convert(30, 20, pattern_rgba(30, 20), "tiff");
        cut.resize(cut.size() / 2);
        cases.push_back({"tiff cut", ImageFormat::Tiff, cut});
    }
    for (const Case& c : cases) {
        // One path serves all the cases, each write replacing the file before it.
        const std::string path = dir + "/f";
        write_file(path, c.data);
        auto from_bytes = decode_as(c.format, S(c.data));
        auto from_file = decode_file_as(*platform::linux_file_system(), c.format, path);
        ASSERT_TRUE(from_file.has_value()) << c.name;
        // Both forms must agree on success or failure; what a cut file should give is left to the
        // decoder.
        ASSERT_EQ(bool(*from_file), bool(from_bytes)) << c.name;
        if (from_bytes) {
            EXPECT_EQ((*from_file)->width, from_bytes->width) << c.name;
            EXPECT_EQ((*from_file)->color_type, from_bytes->color_type) << c.name;
            EXPECT_EQ((*from_file)->pixels, from_bytes->pixels) << c.name;
        } else {
            // The codec's own detail differs between its memory and file readers.
            EXPECT_EQ(from_file->error().kind, MediaError::Kind::Image) << c.name;
            const std::string prefix = std::string("Format error decoding ") + format_name(c.format).data() + ": ";
            EXPECT_EQ(from_file->error().message().rfind(prefix, 0), 0u) << c.name << ": " << from_file->error().message();
        }
    }
    // GIF is not decoded straight from the file, so the outer optional is empty whatever the file
    // holds. That is how decode_file knows to read the bytes itself.
    EXPECT_FALSE(decode_file_as(*platform::linux_file_system(), ImageFormat::Gif, dir + "/f").has_value());
    auto missing = decode_file_as(*platform::linux_file_system(), ImageFormat::Png, dir + "/none");
    // A missing file is a present result with an error inside; an empty optional would wrongly say
    // that PNG cannot be streamed.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
}

TEST(DecodeFile, FilesAsTheirBytesWithTheShortFileSaid) {
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    Bytes rgb;
    // Pixel i is (i, 2i, 7), so a shifted or swapped channel shows up in the spot checks at the
    // end.
    for (std::size_t i = 0; i < 5 * 3; ++i) rgb.insert(rgb.end(), {std::uint8_t(i), std::uint8_t(2 * i), 7});
    auto from_rgb = encode_png(DecodedImage{5, 3, ColorType::Rgb8, rgb});
    ASSERT_TRUE(from_rgb);
    auto from_rgba = encode_png(DecodedImage{6, 4, ColorType::Rgba8, pattern_rgba(6, 4)});
    ASSERT_TRUE(from_rgba);
    struct Case {
        const char* name;
        Bytes data;
        const char* error;  // nullptr: decodes as the bytes do
        bool too_short;
    };
    // The 4-byte file stops at the length check for 20 bytes; the 64 bytes of 'x' pass it and are
    // then refused by guess_format.
    const std::vector<Case> cases = {
        {"png of rgb", *from_rgb, nullptr, false},
        {"png of rgba", *from_rgba, nullptr, false},
        {"short", Bytes{'t', 'i', 'n', 'y'}, "failed to fill whole buffer", true},
        {"unknown", Bytes(64, 'x'), "The image format could not be determined", false},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/f";
        write_file(path, c.data);
        // Starts as the opposite of what is expected, so the check passes only if decode_file
        // writes the flag itself, for false as well as for true.
        bool too_short = !c.too_short;
        auto got = decode_file(*platform::linux_file_system(), path, &too_short);
        EXPECT_EQ(too_short, c.too_short) << c.name;
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        auto want = decode_as(ImageFormat::Png, S(c.data));
        ASSERT_TRUE(want) << c.name;
        EXPECT_EQ(got->width, want->width) << c.name;
        EXPECT_EQ(to_rgba8(*got), to_rgba8(*want)) << c.name;
    }
    // The picture went in with three bytes a pixel and comes back with four, the added alpha being
    // 255.
    auto rgb_back = decode_as(ImageFormat::Png, S(*from_rgb));
    ASSERT_TRUE(rgb_back);
    EXPECT_EQ(rgb_back->pixels.size(), 5u * 3 * 4);
    EXPECT_EQ(rgb_back->pixels[4 * 4 + 1], 8);    // pixel 4: green 2 * 4
    EXPECT_EQ(rgb_back->pixels[4 * 4 + 3], 255);  // opaque
    // Called without the flag, which is optional. Opening the file fails before any format is
    // tried, and the reader's error is turned into an Image error.
    auto missing = decode_file(*platform::linux_file_system(), dir + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, MediaError::Kind::Image);
    // A picture with no width cannot be encoded; the result is an error, not an empty file.
    EXPECT_FALSE(encode_png(DecodedImage{0, 3, ColorType::Rgba8, {}}));
}

// message() puts a label before the detail in single quotes, and debug() gives the kind's name
// with the detail in double quotes. Other tests compare whole messages, so a change of wording
// here reaches them too.
TEST(MediaErrorText, DisplayForms) {
    EXPECT_EQ(MediaError::unsupported_type().message(), "Unsupported type");
    EXPECT_EQ(MediaError::color_extract("x").message(), "Color extract error: 'x'");
    EXPECT_EQ(MediaError::webp("x").message(), "WebP error: 'x'");
    EXPECT_EQ(MediaError::invalid_image("Image data is empty").debug(), "InvalidImage(\"Image data is empty\")");
}

}  // namespace
}  // namespace vellora::media::images
