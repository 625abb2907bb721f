/*
 * Checks which metadata keys are written for images, videos, audio and missing files, and how
 * creation time texts are accepted or refused. The readers return results set by the test, so the
 * small files on disk supply only the times and the media type.
 */
#include "vellora_core/fs/file_md.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "vellora_core/db/fe/metadata.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::fs::metadata {
namespace {

// Both readers fail until a test assigns a result, and they ignore the path, so a result stays in
// force for later files.
struct Readers : MediaReaders {
    Result<ImageMd, Error> image = err(Error::with_text(ErrorKind::InvalidImage, "broken"));
    Result<media::MediaMetadata, Error> video = err(Error::with_text(ErrorKind::InvalidVideo, "broken"));
    Result<ImageMd, Error> image_metadata(const std::filesystem::path&) const override { return image; }
    Result<media::MediaMetadata, Error> extract_media_metadata(const std::filesystem::path&) const override { return video; }
};

// Gives the value as JSON text, which is why numbers and booleans are compared with strings such
// as "6" and "true"; a missing key gives an empty optional.
std::optional<std::string> key(const FileMd& md, std::string_view k) { return db::fe::metadata::get_json(md.metadata, k); }

TEST(FileMd, ImagesByOrientationAndAlpha) {
    test_support::TempDir dir;
    auto jpg = dir.write("a.jpg", "x");
    Readers r;
    // Width, height, orientation, alpha. Orientation 6 swaps the sides, so the expected width is
    // 3000.
    r.image = ImageMd{4000, 3000, 6, false};
    auto md = file_md_from_path(*platform::linux_file_system(), jpg, r);
    EXPECT_EQ(key(md, "orientation"), "6");
    EXPECT_EQ(key(md, "image_width"), "3000");
    EXPECT_EQ(key(md, "image_height"), "4000");
    // Alpha reported as false leaves the key out instead of storing false.
    EXPECT_FALSE(key(md, "has_alpha"));
    EXPECT_TRUE(key(md, "modification"));
    EXPECT_TRUE(md.metadata.changed && md.metadata.changed->count("image_width"));

    r.image = ImageMd{4000, 3000, 1, true};
    md = file_md_from_path(*platform::linux_file_system(), jpg, r);
    EXPECT_EQ(key(md, "image_width"), "4000");
    EXPECT_EQ(key(md, "has_alpha"), "true");

    // Without a size there is nothing to swap, but the orientation is still kept.
    r.image = ImageMd{std::nullopt, std::nullopt, 7, std::nullopt};
    md = file_md_from_path(*platform::linux_file_system(), jpg, r);
    EXPECT_EQ(key(md, "orientation"), "7");
    EXPECT_FALSE(key(md, "image_width"));

    r.image = ImageMd{10, 20, std::nullopt, std::nullopt};
    md = file_md_from_path(*platform::linux_file_system(), dir.write("g.gif", "GIF89a"), r);
    EXPECT_EQ(key(md, "has_alpha"), "true");  // GIF always
    EXPECT_FALSE(md.media);
}

TEST(FileMd, FailuresLeaveTheTimesAndLogOnce) {
    test_support::TempDir dir;
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    Readers r;
    auto png = dir.write("bad.png", "not a png");
    auto md = file_md_from_path(*platform::linux_file_system(), png, r);
    EXPECT_FALSE(key(md, "image_width"));
    EXPECT_TRUE(key(md, "modification"));
    // The match stops before the reason, so it does not depend on how the error is worded.
    EXPECT_TRUE(sink->contains("Failed to get image metadata: \"" + png.string() + "\", reason: "));

    media::MediaMetadata mm;
    mm.width = 1920;
    mm.height = 1080;
    r.video = mm;
    md = file_md_from_path(*platform::linux_file_system(), dir.write("v.mp4", "x"), r);
    EXPECT_EQ(key(md, "image_width"), "1920");
    EXPECT_EQ(key(md, "image_height"), "1080");
    EXPECT_FALSE(key(md, "orientation"));
    ASSERT_TRUE(md.media);

    // The video result is still set here, so the missing media shows that audio does not reach
    // that reader.
    md = file_md_from_path(*platform::linux_file_system(), dir.write("t.mp3", "x"), r);  // audio: the times only
    EXPECT_FALSE(md.media);
    EXPECT_FALSE(key(md, "image_width"));

    // The stat fails and a text file has no reader, so not a single key is written.
    md = file_md_from_path(*platform::linux_file_system(), dir / "missing.txt", r);
    EXPECT_TRUE(md.metadata.is_empty());
}

TEST(FileMd, CreationTimeTexts) {
    test_support::TempDir dir;
    auto f = dir.write("c.txt");
    EXPECT_TRUE(set_creation_time(f, "2024-03-05T14:07:09.250Z").ok());
    // Without an offset the text is read as UTC, and .25 is the same fraction as .250 above.
    EXPECT_TRUE(set_creation_time(f, "2024-03-05 14:07:09.25").ok());
    auto bad = set_creation_time(f, "yesterday");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::DateParse);
    // The text is valid here, so the error can come only from the missing file.
    EXPECT_EQ(set_creation_time(dir / "gone", "2024-03-05 14:07:09").error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace vellora::core::fs::metadata
