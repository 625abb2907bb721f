// The core's image door with the media library's readers installed: design
// formats and the general decoder's formats open by path and MIME type, and
// the file-system layer's metadata reader gives the previews' sizes.
#include "vellora_core/fs/media_readers.h"

#include <gtest/gtest.h>

#include "libs/media/testing/fixtures.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/media/image_open.h"

namespace vellora::core {
namespace {

namespace fx = ::vellora::media::testing;

class Door : public ::testing::Test {
protected:
    // Each test gets a folder of its own, removed afterwards, so file names can repeat between
    // tests.
    void SetUp() override { dir_ = fx::temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string put(const std::string& name, const fx::Bytes& b) {
        std::string p = dir_ + "/" + name;
        fx::write_file(p, b);
        return p;
    }
    std::string dir_;
};

// The PostScript text given here has no bounding box line; the 4 by 3 size is passed to the
// preview block.
fx::Bytes eps_with_ai7() {
    fx::Bytes data;
    // Twelve pixels of three bytes each, 36 bytes at 24 bits per pixel. The first byte climbs from
    // 0 to 220 in steps of 20, so it still fits in eight bits.
    for (int i = 0; i < 4 * 3; ++i) data.insert(data.end(), {std::uint8_t(i * 20), 0, 0});
    return fx::eps("%!PS-Adobe-3.0 EPSF-3.0\n" + fx::ai7_block(4, 3, 24, data) + "%%EndComments\n");
}

// The size goes into the embedded XMP packet, whose preview is what the tests expect the reader to
// report.
fx::Bytes indd(std::uint32_t w, std::uint32_t h) {
    fx::InDesign d;
    d.packet = fx::xmp_packet_for_jpeg(w, h);
    return fx::indesign(d);
}

TEST_F(Door, FilesOpenByPathAndType) {
    fx::Psd p;
    p.width = 5;
    p.height = 2;
    // Three planes of 5 * 2 = 10 samples, 30 bytes in all.
    p.planar = fx::Bytes(5 * 2 * 3, 9);
    // Width and height differ in every case, so a reader that swaps them fails.
    struct Case {
        const char* name;
        const char* file;
        const char* mime;
        fx::Bytes data;
        std::uint32_t width, height;
    };
    std::vector<Case> cases = {
        {"psd", "a.psd", "image/vnd.adobe.photoshop", fx::psd_file(p), 5, 2},
        {"eps", "a.eps", "application/postscript", eps_with_ai7(), 4, 3},
        {"ai", "a.ai", "application/pdf", fx::ai_pdf(fx::xmp_packet_for_jpeg(6, 5)), 6, 5},
        {"indesign", "a.indd", "application/x-indesign", indd(7, 2), 7, 2},
        {"animated webp", "a.webp", "image/webp", fx::webp_animated(8, 3, 2), 8, 3},
        {"openexr", "a.exr", "image/x-exr", fx::exr(2, 3, std::vector<float>(2 * 3 * 4, 0.5f)), 2, 3},
    };
    // These two fixtures are made by an external converter, so they are left out on machines that
    // do not have it.
    if (fx::have_convert()) {
        cases.push_back({"gif", "a.gif", "image/gif", fx::convert(3, 9, fx::pattern_rgba(3, 9), "gif"), 3, 9});
        cases.push_back({"bmp", "a.bmp", "image/bmp", fx::convert(4, 9, fx::pattern_rgba(4, 9), "bmp"), 4, 9});
    }
    for (const auto& c : cases) {
        // The temporary that owns the readers lives until the end of this full statement, so the
        // raw pointer is valid for the whole call; storing the pointer first would leave it
        // dangling.
        auto r = media::open_image(put(c.file, c.data), c.mime, media::library_design_readers(platform::linux_file_system()).get());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->width, c.width) << c.name;
        EXPECT_EQ(r->height, c.height) << c.name;
    }
}

TEST_F(Door, MetadataGivesThePreviewSizes) {
    const fs::LibraryMediaReaders readers(platform::linux_file_system(),
                                          media::library_design_readers(platform::linux_file_system()));
    // Only the path is handed over here, unlike open_image, which is also told the MIME type.
    auto e = readers.image_metadata(put("p.eps", eps_with_ai7()));
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->width, 4u);
    EXPECT_EQ(e->height, 3u);
    // A text EPS: its preview, or without one the size of its bounding box.
    fx::Bytes ai7 = eps_with_ai7();
    // The first 30 bytes are the binary header in front of the PostScript text. Without them the
    // file starts at "%!PS" and the preview has to be found in the text itself.
    auto text = readers.image_metadata(put("t.eps", fx::Bytes(ai7.begin() + 30, ai7.end())));
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text->width, 4u);
    // With no preview the size is that of the box: 40 - 0 wide and 20 - 0 high.
    auto boxed = readers.image_metadata(
        put("b.eps", fx::to_bytes("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n%%EndComments\n")));
    ASSERT_TRUE(boxed.ok()) << boxed.error().message();
    EXPECT_EQ(boxed->width, 40u);
    EXPECT_EQ(boxed->height, 20u);
    // With neither a preview nor a box there is no size to give, and the result is an error rather
    // than 0 by 0.
    auto bare = readers.image_metadata(put("n.eps", fx::to_bytes("%!PS-Adobe-3.0 EPSF-3.0\n%%EndComments\n")));
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().message(), "Invalid image: 'The EPS file contains no thumbnail'");
    fx::Bytes doc = indd(9, 4);
    auto i = readers.image_metadata(put("p.indd", doc));
    ASSERT_TRUE(i.ok()) << i.error().message();
    EXPECT_EQ(i->width, 9u);
    EXPECT_EQ(i->height, 4u);
    // Half a document must give an error, not a size taken from what is left of it.
    doc.resize(doc.size() / 2);
    EXPECT_FALSE(readers.image_metadata(put("half.indd", doc)).ok());
    // Without the readers the design formats are an unsupported type.
    auto none = fs::LibraryMediaReaders(platform::linux_file_system(), nullptr).image_metadata(put("q.eps", eps_with_ai7()));
    // A null reader pointer is a valid setup: the same kind of file that gave a size above now
    // comes back as an ordinary error.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Unsupported type");
}

TEST_F(Door, ReaderErrorsComeBackAsErrors) {
    // The "!" after the percent sign is missing, so the header check fails although the file is
    // announced as PostScript.
    auto bad = media::open_image(put("x.eps", fx::to_bytes("%PS-Adobe-3.0\n")), "application/postscript",
                                 media::library_design_readers(platform::linux_file_system()).get());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Media);
    EXPECT_EQ(bad.error().message(), "Invalid image: 'Invalid EPS header'");
    // The announced type picks the reader, even when the content is a valid PNG. The numbers in
    // the expected message are the first four bytes of the PNG signature, 0x89 and "PNG", in
    // decimal.
    auto psd = media::open_image(put("x.psd", fx::png(1, 1, fx::pattern_rgba(1, 1))), "image/psd",
                                 media::library_design_readers(platform::linux_file_system()).get());
    ASSERT_FALSE(psd.ok());
    EXPECT_EQ(psd.error().message(), "Invalid PSD file signature: [137, 80, 78, 71]");
}

}  // namespace
}  // namespace vellora::core
