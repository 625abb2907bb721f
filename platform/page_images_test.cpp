/*
 * Checks the parsers for XPM, bounding boxes and format detection on byte strings in memory, and
 * the renderer on real files written to a temporary folder. Folder names carry the process id, so
 * test processes running side by side do not share one, and each test removes its folder at the
 * end. Rendering goes through linux_file_system(), or through a FaultyFileSystem that records its
 * calls and fails the ones it is told to. Most vector pictures here are twice as wide as high, so
 * a square box of 1024 gives 1024 × 512, and the pixel offsets in the checks follow from that.
 */
#include "platform/page_images.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"

namespace vellora::platform {
namespace {

// The span is a view without a copy, so the string must outlive it. A literal passed here becomes
// a temporary string that lives until the end of the full expression, which covers the call under
// test but not a span kept in a variable.
std::span<const uint8_t> page_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Xpm, DecodesColoursKeysAndTransparency) {
    // The header says 3 columns, 2 rows, 4 colours and 2 characters per pixel, so each row string
    // has 6 characters. The colour lines differ on purpose: a plain c key, an s or m key before
    // the c key, a three-digit colour, None, and a name with a blank in it. The C comments between
    // the strings must be skipped.
    const std::string xpm =
        "/* XPM */\nstatic char *x[] = {\n/* columns rows colors chars-per-pixel */\n\"3 2 4 2 \",\n"
        "\"aa c #FF0000\",\n\"bb s shadow c None\",\n\"cc m white c #00f\",\n\"dd c light gray\",\n"
        "/* pixels */\n\"aabbcc\",\n\"ddaaaa\"\n};\n";
    auto r = decode_xpm(page_bytes(xpm));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->width, 3u);
    ASSERT_EQ(r->height, 2u);
    // Row one is aa, bb, cc: red is 0, 0, 255, 255, None is four zeros, and #00f widens to full
    // blue, 255, 0, 0, 255. Row two starts with dd, light gray, 211 in all three colours.
    const std::vector<uint8_t> want = {0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255,  // BGRA
                                       211, 211, 211, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    EXPECT_EQ(r->pixels, want);
}

TEST(Xpm, RefusesBrokenOrOversizedFiles) {
    // Each text is refused for its own reason. The oversized one asks for 2^32 pixels against a
    // cap of 2^27, a product that would be 0 in 32 bits. In the one with 9 characters per pixel
    // the key and the row do have nine characters, so only the key length is at fault. The last
    // two end inside a string and before any string.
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
    // The first case takes the sign of "-0", which compares equal to 0. The second has lines ended
    // by a bare CR and must pass over "(atend)" to reach the real numbers. The third has the
    // comment in mid-line, and the fourth a box of zero width, from 10 to 10, so neither counts.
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
        // Without a box only the return value is promised, so the array is not looked at.
        if (!c.found) continue;
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(box[i], c.box[i]) << c.text;
    }
}

TEST(PageFormat, ByLeadingBytesAndSvgByName) {
    EXPECT_EQ(page_format(page_bytes("/* XPM */\n"), "/a/x.txt"), PageFormat::xpm);
    EXPECT_EQ(page_format(page_bytes("%!PS-Adobe-3.0 EPSF-3.0\n"), "/a/x"), PageFormat::postscript);
    // PostScript is also known by a four-byte binary signature, not only by "%!". The dots end the
    // last hex escape, as a hex digit there would be read into it.
    EXPECT_EQ(page_format(page_bytes("\xC5\xD0\xD3\xC6...."), "/a/x"), PageFormat::postscript);
    // The bytes decide here: a file named .ai that starts as a PDF is a PDF.
    EXPECT_EQ(page_format(page_bytes("%PDF-1.4\n"), "/a/x.ai"), PageFormat::pdf);
    EXPECT_EQ(page_format(page_bytes("<?xml version=\"1.0\"?>\n<svg>"), "/a/x"), PageFormat::svg);
    // No svg tag is in sight, so the name decides, whatever the case of its extension.
    EXPECT_EQ(page_format(page_bytes("<!-- long comment -->"), "/a/x.SVG"), PageFormat::svg);
    // An XML declaration alone is not enough; with another root element and another extension the
    // answer is none.
    EXPECT_EQ(page_format(page_bytes("<?xml version=\"1.0\"?>\n<html>"), "/a/x.xml"), PageFormat::none);
    EXPECT_EQ(page_format(page_bytes("\x89PNG\r\n\x1a\n"), "/a/x.png"), PageFormat::none);
}

// Ghostscript runs under -dSAFER: a file that reads or writes other files
// gets no picture, and writes nothing; a plain one is drawn at the box.
TEST(PostScript, DrawnUnderSaferAtTheAskedBox) {
    const auto dir = std::filesystem::temp_directory_path() / ("vl_page_images_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string head = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n%%EndComments\n";
    const auto written = dir / "written.txt";
    // The plain body fills points 0 to 20 red and 20 to 40 blue. The other two also end in
    // showpage, so they would give a page if their file access were let through.
    struct Case {
        const char* name;
        std::string body;
        bool drawn;
    } cases[] = {
        {"plain", "1 0 0 setrgbcolor 0 0 20 20 rectfill 0 0 1 setrgbcolor 20 0 20 20 rectfill showpage\n", true},
        {"reads a file", "(/etc/hostname) (r) file 100 string readstring pop pop showpage\n", false},
        {"writes a file", "(" + written.string() + ") (w) file (x) writestring showpage\n", false},
    };
    for (const auto& c : cases) {
        const auto file = dir / "f.eps";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the renderer opens it. Each case overwrites the same file.
        std::ofstream(file, std::ios::binary) << head << c.body;
        auto r = render_page_image(*linux_file_system(), PageFormat::postscript, file.string(), 1024, 1024);
        ASSERT_EQ(r.ok(), c.drawn) << c.name;
        if (!c.drawn) continue;
        // The box of 40 × 20 points is scaled by the smaller of 1024/40 and 1024/20, which is
        // 25.6, giving 1024 × 512.
        ASSERT_EQ(r->width, 1024u);
        ASSERT_EQ(r->height, 512u);
        // Both samples lie in row 256. Column 256 is point 10 and column 768 is point 30, the
        // middles of the two halves, well away from the edge at column 512 where colours could
        // blend.
        const uint8_t* left = &r->pixels[(256 * 1024 + 256) * 4];
        const uint8_t* right = &r->pixels[(256 * 1024 + 768) * 4];
        EXPECT_EQ(left[2], 255) << "red";
        EXPECT_EQ(left[0], 0);
        EXPECT_EQ(right[0], 255) << "blue";
        EXPECT_EQ(right[2], 0);
    }
    // A missing picture alone would not show that nothing was written, so the target is looked for
    // as well.
    EXPECT_FALSE(std::filesystem::exists(written));
    std::filesystem::remove_all(dir);
}

// An SVG is drawn at the box from its own content only: a picture it
// references in another file is not loaded.
TEST(Svg, DrawnAtTheBoxWithoutOtherFiles) {
    const auto dir = std::filesystem::temp_directory_path() / ("vl_page_svg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto red = dir / "red.svg";
    std::ofstream(red) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
                          "<rect width=\"40\" height=\"20\" fill=\"red\"/></svg>";
    // The same picture is referenced by an absolute file URL and by a name relative to this file,
    // so both ways of reaching it are covered.
    const auto outer = dir / "outer.svg";
    std::ofstream(outer) << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                            "width=\"40\" height=\"20\"><image width=\"40\" height=\"20\" xlink:href=\"file://"
                         << red.string() << "\"/><image width=\"40\" height=\"20\" xlink:href=\"red.svg\"/></svg>";
    // Drawing the referenced file by itself first shows that it is valid, so an empty result below
    // cannot come from a broken picture.
    auto own = render_page_image(*linux_file_system(), PageFormat::svg, red.string(), 1024, 1024);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->width, 1024u);
    EXPECT_EQ(own->height, 512u);
    EXPECT_EQ(own->pixels[(256 * 1024 + 512) * 4 + 2], 255);  // red, opaque
    EXPECT_EQ(own->pixels[(256 * 1024 + 512) * 4 + 3], 255);
    auto referencing = render_page_image(*linux_file_system(), PageFormat::svg, outer.string(), 1024, 1024);
    ASSERT_TRUE(referencing.ok());
    // Byte 3 of every pixel is its alpha. All zeros mean nothing was drawn, while the rendering
    // itself still succeeded.
    for (size_t i = 3; i < referencing->pixels.size(); i += 4) ASSERT_EQ(referencing->pixels[i], 0) << i;
    std::filesystem::remove_all(dir);
}

// A one-page PDF of `w` × `h` points, its left half red, with a true cross-reference table.
std::string one_page_pdf(int w, int h) {
    const std::string content = "1 0 0 rg 0 0 " + std::to_string(w / 2) + " " + std::to_string(h) + " re f\n";
    // Object numbers are the index plus one, and references such as "2 0 R" rely on this order.
    // The stream's length counts the newline that ends the content.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
            "] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < std::size(objects); ++i) {
        // The offset has to be taken before the object is appended. The first is 9, the length of
        // the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Five entries from number 0: the head of the free list, then the four objects.
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        // An entry must be exactly 20 bytes, blank and newline included, so the first reads
        // "0000000009 00000 n ". With the terminating zero it takes 21 of the 24 bytes.
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Every page format is read through the file system it is handed: its calls
// name the file, and a refused open gives no picture.
TEST(PageImages, ReadThroughTheGivenFileSystem) {
    const auto dir = std::filesystem::temp_directory_path() / ("vl_page_fs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        PageFormat format;
        std::string body;
        uint32_t width, height;  // of the picture in a 1024 box
    } cases[] = {
        {"a.pdf", PageFormat::pdf, one_page_pdf(200, 100), 1024, 512},
        {"a.svg", PageFormat::svg,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\"><rect width=\"40\" height=\"20\" "
         "fill=\"red\"/></svg>",
         1024, 512},
        {"a.xpm", PageFormat::xpm, "/* XPM */\nstatic char *x[] = {\"2 1 1 1\", \"r c #FF0000\", \"rr\"};\n", 2, 1},
        {"a.eps", PageFormat::postscript,
         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n%%EndComments\n1 0 0 setrgbcolor 0 0 40 20 rectfill "
         "showpage\n",
         1024, 512},
    };
    for (const auto& c : cases) {
        const auto file = dir / c.name;
        std::ofstream(file, std::ios::binary) << c.body;
        // A new one for each case, so the recorded calls belong to this file alone.
        auto faulty = std::make_shared<FaultyFileSystem>();
        auto drawn = render_page_image(*faulty, c.format, file.string(), 1024, 1024);
        ASSERT_TRUE(drawn.ok()) << c.name << ": " << drawn.error().display();
        EXPECT_EQ(drawn->width, c.width) << c.name;
        EXPECT_EQ(drawn->height, c.height) << c.name;
        // Byte 2 of the first pixel is red. The PDF is red only in its left half, which holds this
        // corner; the others are red all over.
        EXPECT_EQ(drawn->pixels[2], 255) << c.name << ": red at the top left";
        const auto calls = faulty->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "open " + file.string()), calls.end()) << c.name;
        faulty->reset();
        // The file is still there and readable on disk, so a picture now would mean that it was
        // opened past the given file system.
        faulty->fail_every("open", EACCES);
        EXPECT_FALSE(render_page_image(*faulty, c.format, file.string(), 1024, 1024).ok()) << c.name;
    }
    std::filesystem::remove_all(dir);
}

// Ghostscript draws into a scratch folder made through the file system: a
// failure of any call before its removal gives no picture or the right one
// and never leaves the folder behind; a failure of the removal itself costs
// the picture nothing (the folder is then left, as a failed removal must).
TEST(PostScript, ScratchFolderGoesWhicheverCallFails) {
    const auto dir = std::filesystem::temp_directory_path() / ("vl_page_ps_" + std::to_string(::getpid()));
    // The scratch folder gets a parent of its own, apart from f.eps, so that "empty" means the
    // renderer left nothing.
    const auto temp = dir / "tmp";
    std::filesystem::create_directories(temp);
    const char* old_tmpdir = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer from getenv. Later the pointer
    // only tells whether the variable was set, so that an unset one is unset again and not left
    // empty.
    const std::string kept = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    const auto file = dir / "f.eps";
    std::ofstream(file, std::ios::binary) << "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n%%EndComments\n"
                                             "0 0 1 setrgbcolor 0 0 40 20 rectfill showpage\n";
    auto faulty = std::make_shared<FaultyFileSystem>();
    // A run without failures gives the list of calls that the loop below fails one by one.
    ASSERT_TRUE(render_page_image(*faulty, PageFormat::postscript, file.string(), 64, 64).ok());
    const auto calls = faulty->calls();
    ASSERT_TRUE(std::filesystem::is_empty(temp));
    // The removal starts with the look at the scratch folder once the picture is read.
    size_t removal = 0;
    // The position is stored counting from 1, to match fail_call(n), and 0 means not found; the
    // loop stops at the first match.
    for (size_t i = 0; i < calls.size() && !removal; ++i)
        if (calls[i].rfind("lstat " + temp.string() + "/", 0) == 0) removal = i + 1;
    // Also rules out 0, with which every call would be taken for part of the removal.
    ASSERT_GT(removal, 4u);
    for (size_t n = 1; n <= calls.size(); ++n) {
        faulty->reset();
        faulty->fail_call(n);
        auto r = render_page_image(*faulty, PageFormat::postscript, file.string(), 64, 64);
        // Some failures may be survived; a picture that comes back must then be the right one,
        // with byte 0, blue, at 255.
        if (r.ok()) {
            EXPECT_EQ(r->pixels[0], 255) << n << ": blue";
        }
        if (n < removal) {
            EXPECT_TRUE(std::filesystem::is_empty(temp)) << "call " << n << " (" << calls[n - 1] << ") left the scratch folder";
        } else {
            EXPECT_TRUE(r.ok()) << "call " << n << " (" << calls[n - 1] << ")";
            // What a failed removal left is cleared here, so that it does not pile up from round
            // to round.
            for (const auto& left : std::filesystem::directory_iterator(temp)) std::filesystem::remove_all(left.path());
        }
    }
    if (old_tmpdir) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellora::platform
