#include "platform/page_images.h"

#include <string>

#include <gtest/gtest.h>

namespace vellora::platform {
namespace {

std::span<const uint8_t> page_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Xpm, DecodesColoursKeysAndTransparency) {
    const std::string xpm =
        "/* XPM */\nstatic char *x[] = {\n/* columns rows colors chars-per-pixel */\n\"3 2 4 2 \",\n"
        "\"aa c #FF0000\",\n\"bb s shadow c None\",\n\"cc m white c #00f\",\n\"dd c light gray\",\n"
        "/* pixels */\n\"aabbcc\",\n\"ddaaaa\"\n};\n";
    auto r = decode_xpm(page_bytes(xpm));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->width, 3u);
    ASSERT_EQ(r->height, 2u);
    const std::vector<uint8_t> want = {0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255,  // BGRA
                                       211, 211, 211, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    EXPECT_EQ(r->pixels, want);
}

TEST(Xpm, RefusesBrokenOrOversizedFiles) {
    const char* cases[] = {
        "/* XPM */ static char *x[] = { \"2 1 1 1\", \"a c #000\", \"a\" };",       // row too short
        "/* XPM */ static char *x[] = { \"1 1 1 1\", \"a c #000\", \"b\" };",       // unknown key
        "/* XPM */ static char *x[] = { \"1 1 1 1\", \"a c nosuchcolour\", \"a\" };",
        "/* XPM */ static char *x[] = { \"1 2 1 1\", \"a c #000\", \"a\" };",       // rows missing
        "/* XPM */ static char *x[] = { \"65536 65536 1 1\", \"a c #000\", \"a\" };",  // over the budget
        "/* XPM */ static char *x[] = { \"1 1 1 9\", \"aaaaaaaaa c #000\", \"aaaaaaaaa\" };",
        "/* XPM */ static char *x[] = { \"1 1 1 1\", \"a c #000\", \"a",
        "/* XPM */",
    };
    for (const char* c : cases) EXPECT_FALSE(decode_xpm(page_bytes(c)).ok()) << c;
}

TEST(PostScript, BoundingBoxIsTheFirstUsableOneAtALineStart) {
    struct Case {
        const char* text;
        bool found;
        double box[4];
    } cases[] = {
        {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: -0 -0 40 20\n", true, {0, 0, 40, 20}},
        {"%!PS\r%%BoundingBox: (atend)\r%%BoundingBox: 1.5 2 10 30.25\r", true, {1.5, 2, 10, 30.25}},
        {"%!PS\n x %%BoundingBox: 0 0 10 10\n", false, {}},
        {"%!PS\n%%BoundingBox: 10 10 10 20\n", false, {}},
        {"%!PS\n", false, {}},
    };
    for (const auto& c : cases) {
        double box[4] = {};
        ASSERT_EQ(postscript_bounding_box(page_bytes(c.text), box), c.found) << c.text;
        if (!c.found) continue;
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(box[i], c.box[i]) << c.text;
    }
}

TEST(PageFormat, ByLeadingBytesAndSvgByName) {
    EXPECT_EQ(page_format(page_bytes("/* XPM */\n"), "/a/x.txt"), PageFormat::xpm);
    EXPECT_EQ(page_format(page_bytes("%!PS-Adobe-3.0 EPSF-3.0\n"), "/a/x"), PageFormat::postscript);
    EXPECT_EQ(page_format(page_bytes("\xC5\xD0\xD3\xC6...."), "/a/x"), PageFormat::postscript);
    EXPECT_EQ(page_format(page_bytes("%PDF-1.4\n"), "/a/x.ai"), PageFormat::pdf);
    EXPECT_EQ(page_format(page_bytes("<?xml version=\"1.0\"?>\n<svg>"), "/a/x"), PageFormat::svg);
    EXPECT_EQ(page_format(page_bytes("<!-- long comment -->"), "/a/x.SVG"), PageFormat::svg);
    EXPECT_EQ(page_format(page_bytes("<?xml version=\"1.0\"?>\n<html>"), "/a/x.xml"), PageFormat::none);
    EXPECT_EQ(page_format(page_bytes("\x89PNG\r\n\x1a\n"), "/a/x.png"), PageFormat::none);
}

}  // namespace
}  // namespace vellora::platform
