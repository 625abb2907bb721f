/*
 * Runs the Illustrator and EPS thumbnail readers, the EPS size reader and the line splitter on
 * inputs built in memory, with fixtures that wrap text, pixel bytes or XMP packets into blocks and
 * files. The larger tests are tables: a loop reads each row's input and compares either the exact
 * error message or the resulting image. Preview blocks go straight to the block decoder through a
 * small helper, while the EPS cases pass whole files and so also check which of two thumbnails is
 * chosen. There the two sources have different widths, so the width alone shows which one was
 * read.
 */
#include "libs/media/images/adobe.h"

#include <gtest/gtest.h>

#include "libs/media/testing/fixtures.h"

namespace vellora::media::images::adobe {
namespace {

using namespace vellora::media::testing;

// Ends in a newline, so whatever a case appends begins on a line of its own.
const std::string kDsc = "%!PS-Adobe-3.0 EPSF-3.0\n";

ImageResult ai7(const std::string& block) {
    Bytes b = to_bytes(block);
    // Each reader works on the one declared before it, so all three must live until the block is
    // decoded; the result owns its pixels and outlives them.
    MemReader m(b);
    BufReader buf(m);
    EpsLineSource lines(buf);
    return read_ai7_thumbnail(lines);
}

TEST(Ai7, Decoding) {
    // 256 palette entries of three bytes each, black except for the two set below.
    Bytes table(768, 0);
    // Entry 7 fills bytes 21 to 23. Its three values differ, so swapped channels or a wrong offset
    // would show.
    table[7 * 3] = 70; table[7 * 3 + 1] = 71; table[7 * 3 + 2] = 72;
    // 0xFD is also the escape byte of the run coding. Both the escaped pair FD FD and a bare FD in
    // uncoded data must give this entry, D1 00 00.
    table[0xFD * 3] = 0xD1;
    // An 8-bit block carries its palette before the indices, so the table goes in front of a
    // case's data; each call works on a fresh copy.
    auto with = [&](Bytes data) {
        Bytes b = table;
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    struct Case {
        const char* name;
        std::string block;
        // Null when decoding must succeed; the expected pixels are compared only then.
        const char* error;
        // Three bytes a pixel at either depth. A run of 5 in a two-pixel image is cut to 2 and
        // gives six bytes; a run of 0 gives none, and decoding goes on with the byte after it.
        Bytes pixels;
    } cases[] = {
        {"24-bit red and green", ai7_block(2, 1, 24, {0xFF, 0, 0, 0, 0xFF, 0}), nullptr, {0xFF, 0, 0, 0, 0xFF, 0}},
        {"24-bit one byte short", ai7_block(2, 1, 24, {0xFF, 0, 0, 0, 0xFF}), "Invalid image: 'Unable to decode Ai7_Thumbnail'", {}},
        {"run of three", ai7_block(3, 1, 8, with({'R', 'L', 'E', 0xFD, 0x03, 0x07})), nullptr, {70, 71, 72, 70, 71, 72, 70, 71, 72}},
        {"escaped FD", ai7_block(1, 1, 8, with({'R', 'L', 'E', 0xFD, 0xFD})), nullptr, {0xD1, 0, 0}},
        {"empty run", ai7_block(1, 1, 8, with({'R', 'L', 'E', 0xFD, 0x00, 0x07, 0x07})), nullptr, {70, 71, 72}},
        {"run past the end", ai7_block(2, 1, 8, with({'R', 'L', 'E', 0xFD, 0x05, 0x07})), nullptr, {70, 71, 72, 70, 71, 72}},
        {"plain indices", ai7_block(2, 1, 8, with({0x07, 0xFD})), nullptr, {70, 71, 72, 0xD1, 0, 0}},
        {"run cut", ai7_block(2, 1, 8, with({'R', 'L', 'E', 0xFD, 0x05})), "Invalid image: 'Unable to decode Ai7_Thumbnail'", {}},
        {"short table", ai7_block(1, 1, 8, Bytes(700, 0)), "EOF when decoding AI7 thumbnail color table", {}},
        {"depth 4", ai7_block(1, 1, 4, {0}), "Invalid image: 'Ai7_Thumbnail: Unknown bits_per_pixel 4'", {}},
        {"depth 16", ai7_block(1, 1, 16, {0}), "Invalid image: 'Ai7_Thumbnail: Unknown bits_per_pixel 16'", {}},
        {"no BeginData", "%AI7_Thumbnail: 1 1 24\n%FFFFFF\n", "Can not parse length when trying to read AI7 thumbnail", {}},
        {"binary bytes", "%AI7_Thumbnail: 1 1 24\n%%BeginData: 6 Binary Bytes\n%FFFFFF\n",
         "Can not parse length when trying to read AI7 thumbnail", {}},
        {"lower-case announcement and hex", "%AI7_Thumbnail: 1 1 24\n%%BeginData: 6 hex bytes\n%ffa0b1\n", nullptr, {0xFF, 0xA0, 0xB1}},
        {"width overflow", "%AI7_Thumbnail: 4294967296 1 24\n%%BeginData: 6 Hex Bytes\n",
         "Can not parse header when trying to read AI7 thumbnail", {}},
        {"only one line", "%AI7_Thumbnail: 1 1 24\n", "EOF when trying to read AI7 thumbnail", {}},
        {"closing comment too early", "%AI7_Thumbnail: 2 1 24\n%%BeginData: 6 Hex Bytes\n%FF0000\n%%EndData\n%00FF00\n",
         "Invalid image: 'Unable to decode Ai7_Thumbnail'", {}},
        {"odd digits end the data", "%AI7_Thumbnail: 1 1 24\n%%BeginData: 6 Hex Bytes\n%FF0\n", "Invalid image: 'Unable to decode Ai7_Thumbnail'", {}},
        {"huge declared size", "%AI7_Thumbnail: 4000000000 4000000000 24\n%%BeginData: 6 Hex Bytes\n%FF0000\n",
         "The image exceeds the decoding memory limit", {}},
        {"declared size beyond the data", "%AI7_Thumbnail: 10000 10000 24\n%%BeginData: 6 Hex Bytes\n%FF0000\n",
         "Invalid image: 'Unable to decode Ai7_Thumbnail'", {}},
    };
    for (const auto& c : cases) {
        auto r = ai7(c.block);
        if (c.error) {
            // Fatal, because error() may only be asked of a failed result; the rows after it are
            // then not run.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->color_type, ColorType::Rgb8);
            EXPECT_EQ(r->pixels, c.pixels) << c.name;
        }
    }
}

// One red and one green pixel. The width of 2 marks the block as the source, against 3 for the XMP
// picture in the EPS table.
std::string red_block() { return ai7_block(2, 1, 24, {0xFF, 0, 0, 0, 0xFF, 0}); }

// The rows fix the order of preference. XMP counts only if announced before the block; a packet
// that is found but broken falls back to the block, whereas an announced packet that cannot be
// located is an error even when a block was read.
TEST(Eps, Reader) {
    const std::string packet = xmp_packet_for_jpeg(3, 3);
    struct Case {
        const char* name;
        Bytes file;
        // A line that is not UTF-8 is passed over on the way to a block, but becomes the reported
        // error when XMP was announced and no packet is found.
        const char* error;
        std::uint32_t width;  // of the expected image
    } cases[] = {
        {"text EPS", to_bytes(kDsc + red_block()), nullptr, 2},
        {"text EPS with XMP", to_bytes(kDsc + "%ADO_ContainsXMP\n%%EndComments\n%%BeginPageSetup\n" + packet), nullptr, 3},
        {"neither header", to_bytes("%PS-Adobe-3.0\n" + red_block()), "Invalid image: 'Invalid EPS header'", 0},
        {"text version 2", to_bytes("%!PS-Adobe-2.0 EPSF-2.0\n"), "Invalid image: 'EPS not conforming to DSC (version 3): %!PS-Adobe-2.0 EPSF-2.0'", 0},
        {"version 2", eps("%!PS-Adobe-2.0 EPSF-2.0\n"), "Invalid image: 'EPS not conforming to DSC (version 3): %!PS-Adobe-2.0 EPSF-2.0'", 0},
        {"offset at the end", [] { Bytes b = eps(""); return b; }(), "EOF when starting to read Document Structure", 0},
        {"no thumbnail", eps(kDsc + "%%Title: x\n%%EndComments\n" + red_block()), "Invalid image: 'The EPS file contains no thumbnail'", 0},
        {"comments to the end", eps(kDsc + "%%Title: x\n"), "Invalid image: 'The EPS file contains no thumbnail'", 0},
        {"AI7 block", eps(kDsc + red_block() + "%%EndComments\n"), nullptr, 2},
        {"XMP without packet", eps(kDsc + "%ADO_ContainsXMP: MainFirst\n" + red_block() + "%%EndComments\n%%BeginPageSetup\n%%EndPageSetup\n" + packet),
         "Cannot locate XMP packet", 0},
        {"XMP wins", eps(kDsc + "%ADO_ContainsXMP: MainFirst\n" + red_block() + "%%EndComments\n%%BeginProlog\n%%EndProlog\n%%BeginPageSetup\n" + packet + "\n%%EndPageSetup\n"),
         nullptr, 3},
        {"broken base64 falls back to the block", eps(kDsc + "%ADO_ContainsXMP\n" + red_block() + "%%BeginPageSetup\n" + xmp_packet("!!!!") + "\n"),
         nullptr, 2},
        {"broken XMP and no block", eps(kDsc + "%ADO_ContainsXMP\n%%EndComments\n%%BeginPageSetup\n" + xmp_packet("!!!!") + "\n"),
         "Invalid image: 'The EPS file contains no thumbnail'", 0},
        {"packet inside the prolog is not taken", eps(kDsc + "%ADO_ContainsXMP\n" + red_block() + "%%BeginProlog\n" + packet + "\n%%EndProlog\n%%BeginPageSetup\n%%EndPageSetup\n"),
         "Cannot locate XMP packet", 0},
        {"ContainsXMP after the block has no effect", eps(kDsc + red_block() + "%ADO_ContainsXMP\n"), nullptr, 2},
        {"carriage returns", [] {
             std::string t = kDsc + red_block() + "%%EndComments\n";
             for (char& c : t) if (c == '\n') c = '\r';
             return eps(t);
         }(), nullptr, 2},
        {"bad line before the block, no XMP", eps(kDsc + "%%Title: \xFF\xFE\n" + red_block()), nullptr, 2},
        {"bad line with XMP", eps(kDsc + "%ADO_ContainsXMP\n%%Title: \xFF\n%%EndComments\n"),
         "IO error when trying to read line #3: stream did not contain valid UTF-8", 0},
    };
    for (const auto& c : cases) {
        auto r = read_eps_thumbnail(c.file);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->width, c.width) << c.name;
        }
    }
}

TEST(Eps, SizeFromTheHeaderComments) {
    struct Case {
        const char* name;
        Bytes file;
        // nullopt means that reading succeeds and finds no usable size, which is not the same as
        // an error. A box of 251 331 371 512 gives 371 - 251 = 120 by 512 - 331 = 181, and a width
        // of 10.6 is expected as 11.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    } cases[] = {
        {"text", to_bytes(kDsc + "%%Creator: x\n%%BoundingBox: -0 -0 40 20\n%%EndComments\n"), std::pair(40u, 20u)},
        {"binary header", eps(kDsc + "%%BoundingBox: 251 331 371 512\n"), std::pair(120u, 181u)},
        {"atend, then the real one", to_bytes(kDsc + "%%BoundingBox: (atend)\n%%BoundingBox: 0 0 10.6 3\n"), std::pair(11u, 3u)},
        {"after the comments", to_bytes(kDsc + "%%EndComments\n%%BoundingBox: 0 0 10 10\n"), std::nullopt},
        {"empty box", to_bytes(kDsc + "%%BoundingBox: 5 5 5 9\n"), std::nullopt},
        {"no DSC line", to_bytes("%!PS\n%%BoundingBox: 0 0 10 10\n"), std::nullopt},
    };
    for (auto& c : cases) {
        MemReader r(c.file);
        auto got = read_eps_size(r);
        // Two layers are checked in turn: first that reading did not fail, then whether it holds a
        // size.
        ASSERT_TRUE(got) << c.name;
        ASSERT_EQ(got->has_value(), c.size.has_value()) << c.name;
        // The assertion above made both sides agree, so with no expected size there is nothing to
        // dereference.
        if (!c.size) continue;
        EXPECT_EQ((*got)->width, c.size->first) << c.name;
        EXPECT_EQ((*got)->height, c.size->second) << c.name;
    }
    // Data that is no EPS at all is an error, unlike the PostScript file without a DSC line above,
    // which merely has no size.
    const Bytes gif = to_bytes("GIF89a");
    MemReader junk(gif);
    auto bad = read_eps_size(junk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid image: 'Invalid EPS header'");
}

TEST(Eps, TextAfterThePacketHeaderOnItsLineIsNotRead) {
    // The rest of the header's line is garbage the XML reader would choke on.
    std::string packet = xmp_packet_for_jpeg(2, 2);
    // The first newline ends the packet's header line, so text inserted here stays on that line
    // and the XML still starts on the next one.
    auto nl = packet.find('\n');
    packet.insert(nl, " <<<garbage");
    auto r = read_eps_thumbnail(eps(kDsc + "%ADO_ContainsXMP\n%%EndComments\n%%BeginPageSetup\n" + packet));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 2u);
}

TEST(Eps, LineSourceSplitsAndCaps) {
    // Covers the three line endings CR LF, CR and LF, a piece longer than the cap, and an invalid
    // one: C3 opens a two-byte UTF-8 sequence that 28 cannot continue.
    std::string text = "a\r\nb\rc\r" + std::string(70000, 'x') + "\n\xC3\x28\rok\n";
    Bytes b = to_bytes(text);
    MemReader m(b);
    BufReader buf(m);
    EpsLineSource lines(buf);
    std::vector<std::string> got;
    while (auto l = lines.next()) got.push_back(*l);
    // Fatal, since the indices below rely on it. Five pieces also show that CR LF makes no empty
    // line between its two characters.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], "b");
    EXPECT_EQ(got[2], "c");
    // The excess of the 70000 characters is dropped rather than returned as a further line, as the
    // next piece is already "ok".
    EXPECT_EQ(got[3].size(), EpsLineSource::kMaxLine);
    EXPECT_EQ(got[4], "ok");  // the bad piece before it is skipped, not the whole line
    ASSERT_TRUE(lines.error());
    EXPECT_EQ(lines.error()->message, "IO error when trying to read line #3: stream did not contain valid UTF-8");
}

TEST(Ai, Reader) {
    const std::string packet = xmp_packet_for_jpeg(4, 3);
    auto plain = read_ai_thumbnail(ai_pdf(packet));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->width, 4u);
    // The same packet in a compressed stream must give the same picture.
    auto flate = read_ai_thumbnail(ai_pdf(packet, true));
    ASSERT_TRUE(flate) << flate.error().message();
    EXPECT_EQ(flate->height, 3u);

    // A PDF without a metadata stream is told apart from one that cannot be parsed, which the next
    // case covers.
    auto none = read_ai_thumbnail(ai_pdf(std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Invalid image: 'The AI file contains no thumbnail'");

    auto not_pdf = read_ai_thumbnail(to_bytes("this is no PDF at all"));
    ASSERT_FALSE(not_pdf);
    // rfind with position 0 tests for a prefix. What follows it is the PDF library's own wording,
    // so only its presence is checked, on the next line.
    EXPECT_EQ(not_pdf.error().text.rfind("Invalid AI file when parsed as PDF format: ", 0), 0u) << not_pdf.error().text;
    EXPECT_GT(not_pdf.error().text.size(), std::string("Invalid AI file when parsed as PDF format: ").size());

    // Here the stream exists but holds no picture, so the error comes from the XMP reader and not
    // from the PDF step.
    auto no_thumb = read_ai_thumbnail(ai_pdf(std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>")));
    ASSERT_FALSE(no_thumb);
    EXPECT_EQ(no_thumb.error().message(), "Invalid image: 'Cannot decode XMP thumbnail'");

    // A metadata stream that decodes past the cap is the PDF error; compressed, it is a small file.
    std::string big = packet;
    // The padding alone is as long as the cap, so together with the packet the decoded stream must
    // exceed it.
    big.insert(big.find("<x:xmpmeta"), kMaxMetadataStream, ' ');
    const Bytes bomb = ai_pdf(big, true);
    EXPECT_LT(bomb.size(), std::size_t(1) << 20);
    auto capped = read_ai_thumbnail(bomb);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().text.rfind("Invalid AI file when parsed as PDF format: ", 0), 0u) << capped.error().text;
}

}  // namespace
}  // namespace vellora::media::images::adobe
