/*
 * Tests the packet header check, the thumbnail scan and the InDesign reader on small documents
 * built in memory, and once through a file on disk. Pictures of different widths are embedded, so
 * the width of the result tells which one was read. The two table tests run their cases through
 * one loop, where a null error means that the read must succeed. Failures are told apart by
 * message or by io_kind.
 */
#include "libs/media/images/xmp.h"

#include <gtest/gtest.h>

#include "libs/media/images/indesign.h"
#include "libs/media/testing/fixtures.h"
#include "platform/file_system.h"
#include "libs/media/testing/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vellora::media::images {
namespace {

using namespace vellora::media::testing;

ImageResult xmp_of(const std::string& xml) {
    Bytes b = to_bytes(xml);
    return xmp::read_xmp_thumbnail(b);
}

TEST(Xmp, PacketHeader) {
    EXPECT_TRUE(xmp::is_xpacket_header("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"));
    EXPECT_TRUE(xmp::is_xpacket_header("<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"));
    // No blank after xpacket and other digits in the id still pass: the trim may remove nothing,
    // and the digits are checked only for being digits.
    EXPECT_TRUE(xmp::is_xpacket_header("<?xpacketbegin=\"\" id=\"W1M2MpCehiHzreSzNTczkc3d\"?>"));
    // The quotes need not match each other, and nothing is asked of the text after the id.
    EXPECT_TRUE(xmp::is_xpacket_header("<?xpacket \t begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d'"));
    EXPECT_FALSE(xmp::is_xpacket_header("<?xpacket end=\"w\"?>"));
    EXPECT_FALSE(xmp::is_xpacket_header("<?xml version=\"1.0\"?>"));
    // An x stands where the id must have a digit.
    EXPECT_FALSE(xmp::is_xpacket_header("<?xpacket begin=\"\" id=\"WxM0MpCehiHzreSzNTczkc9d\"?>"));
}

TEST(Xmp, ThumbnailScan) {
    const std::string first = base64(jpeg(2, 2, pattern_rgba(2, 2)));
    const std::string second = base64(jpeg(5, 5, pattern_rgba(5, 5)));
    std::string two = xmp_packet(first);
    // Inserting before the closing tag puts the 5-wide picture second in the list, so a width of 2
    // proves that the first was taken.
    two.insert(two.find("</rdf:Alt>"), "<rdf:li><xmpGImg:image>" + second + "</xmpGImg:image></rdf:li>");
    std::string empty_first = xmp_packet("");
    empty_first.insert(empty_first.find("</rdf:Alt>"), "<rdf:li><xmpGImg:image>" + second + "</xmpGImg:image></rdf:li>");
    // `error` is the beginning of the expected message; `width` is read only where `error` is
    // null.
    struct Case {
        const char* name;
        std::string xml;
        const char* error;
        std::uint32_t width;
    } cases[] = {
        {"first of two wins", two, nullptr, 2},
        {"empty element is passed over", empty_first, nullptr, 5},
        {"line-feed references", xmp_packet_for_jpeg(3, 1), nullptr, 3},
        {"without packet header", xmp_packet(first, "xmpGImg", false), nullptr, 2},
        {"carriage returns", xmp_packet(first.substr(0, 8) + "&#xD;" + first.substr(8)), "Invalid image: 'The base64 thumbnail embedded in XMP is invalid: ", 0},
        {"xap prefix", xmp_packet(first, "xap"), "Invalid image: 'Cannot decode XMP thumbnail'", 0},
        {"no thumbnails", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><a/></x:xmpmeta><xmpGImg:image>" + first + "</xmpGImg:image>",
         "Invalid image: 'Cannot decode XMP thumbnail'", 0},
        {"document ends", "<r><q/></r>", "Invalid image: 'Cannot decode XMP thumbnail'", 0},
        {"malformed", "<r><xmpGImg:image", "Invalid image: 'Cannot decode XMP thumbnail'", 0},
        {"DTD", "<!DOCTYPE r [<!ENTITY a \"" + first + "\">]><r><xmpGImg:image>&a;</xmpGImg:image></r>",
         "Invalid image: 'Cannot decode XMP thumbnail'", 0},
        {"CDATA is not text", "<r><xmpGImg:image><![CDATA[" + first + "]]></xmpGImg:image></r>",
         "Invalid image: 'Cannot decode XMP thumbnail'", 0},
        {"not a picture", xmp_packet(base64(to_bytes("hello world, no image"))), "The image format could not be determined", 0},
    };
    // In the carriage return case `&#xD;` is used because a literal one would be normalised to a
    // line feed by the parser, and the decode drops line feeds. In the "no thumbnails" case the
    // image lies behind `</x:xmpmeta>`, whose end tag has already stopped the scan.
    for (const auto& c : cases) {
        auto r = xmp_of(c.xml);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            // rfind from position 0 is a prefix test, so the Base64 decoder's own wording at the
            // end of a message is not pinned down.
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->width, c.width) << c.name;
        }
    }
}

TEST(Xmp, AnImageTextPastTheCapIsTheBase64Error) {
    // Both lengths are multiples of four and so well-formed Base64; only the cap tells the two
    // texts apart. The one at the cap, 33554432 letters, stands for 25165824 zero bytes.
    auto r = xmp_of(xmp_packet(std::string(xmp::kMaxImageText + 4, 'A')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Invalid image: 'The base64 thumbnail embedded in XMP is invalid: ", 0), 0u)
        << r.error().message();
    // A text at the cap is read as base64 (and is no picture).
    auto at = xmp_of(xmp_packet(std::string(xmp::kMaxImageText, 'A')));
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().message(), "The image format could not be determined");
}

TEST(InDesign, Reader) {
    const std::string packet = xmp_packet_for_jpeg(6, 2);
    // Swaps the first line, the xpacket header, for an XML declaration and keeps the rest. The
    // thumbnail is still there, so the expected failure comes from the missing header alone.
    std::string xml_decl = "<?xml version=\"1.0\"?>" + xmp_packet_for_jpeg(6, 2).substr(packet.find('\n') + 1);
    struct Case {
        const char* name;
        InDesign doc;
        const char* error;
    };
    // Each call gives a fresh document, so what one case changes does not reach the next.
    auto base = [&] {
        InDesign d;
        d.packet = packet;
        return d;
    };
    // The stream length covers a 4-byte packet length and the packet itself. Hence packet.size() +
    // 4 is the smallest that fits, one less must fail, and 3 cannot hold even the length field. In
    // the tie case the first page's count of 3 must be used, not the second's 9.
    std::vector<Case> cases;
    cases.push_back({"plain", base(), nullptr});
    { auto d = base(); d.bad_guid0 = true; cases.push_back({"first guid", d, "Invalid image: 'The file does not match InDesign's GUID'"}); }
    { auto d = base(); d.bad_guid1 = true; cases.push_back({"second guid", d, "Invalid image: 'The file does not match InDesign's GUID'"}); }
    { auto d = base(); d.seq0 = 1; d.seq1 = 5; d.pages0 = 9; d.pages1 = 3; cases.push_back({"second page is current", d, nullptr}); }
    { auto d = base(); d.seq0 = 4; d.seq1 = 4; d.pages0 = 3; d.pages1 = 9; cases.push_back({"tie takes the first", d, nullptr}); }
    { auto d = base(); d.big_endian0 = true; cases.push_back({"big-endian packet length", d, nullptr}); }
    { auto d = base(); d.stream_length = 3; cases.push_back({"stream length 3", d, "Invalid image: 'XMP packet length inside InDesign exceeds the length of Stream Object'"}); }
    { auto d = base(); d.stream_length = std::uint32_t(packet.size() + 4); cases.push_back({"packet length at the bound", d, nullptr}); }
    { auto d = base(); d.stream_length = std::uint32_t(packet.size() + 3); cases.push_back({"one byte more", d, "Invalid image: 'XMP packet length inside InDesign exceeds the length of Stream Object'"}); }
    { auto d = base(); d.packet = xml_decl; cases.push_back({"xml declaration", d, "Invalid image: 'Unable to find XMP thumbnail in the InDesign file'"}); }
    for (const auto& c : cases) {
        auto r = indesign::read_indesign_thumbnail(testing::indesign(c.doc));
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->width, 6u) << c.name;
        }
    }
    // The tie case with the second page's (larger) page count would point past the object.
    Bytes shortfile = testing::indesign(base());
    // The page count fills bytes 280 to 283 of a header page. A file of 4096 + 283 bytes therefore
    // ends one byte before the second page's count is complete.
    shortfile.resize(4096 + 283);
    auto s = indesign::read_indesign_thumbnail(shortfile);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().io_kind, IoKind::UnexpectedEof);
}

TEST(InDesign, OtherMagicIsLoggedAndReadingGoesOn) {
    LogCapture logs;
    InDesign d;
    d.packet = xmp_packet_for_jpeg(2, 2);
    // The magic stays all zero in the first page only, so exactly one log line is expected and the
    // thumbnail must still be read.
    d.bad_magic0 = true;
    auto r = indesign::read_indesign_thumbnail(testing::indesign(d));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(logs.count("InDesign magic bytes are [00, 00, 00, 00, 00, 00, 00, 00]"), 1u);
}

TEST(InDesign, FileFormReadsTheSame) {
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    InDesign d;
    d.packet = xmp_packet_for_jpeg(7, 3);
    write_file(dir + "/a.indd", testing::indesign(d));
    auto r = indesign::read_indesign_thumbnail_file(*platform::linux_file_system(), dir + "/a.indd");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 7u);
    // This path was never written, so the error must be the file system's NotFound and not one
    // about the contents.
    auto missing = indesign::read_indesign_thumbnail_file(*platform::linux_file_system(), dir + "/none.indd");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().io_kind, IoKind::NotFound);
}

}  // namespace
}  // namespace vellora::media::images
