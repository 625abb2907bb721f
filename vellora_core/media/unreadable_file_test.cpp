// The third-party readers read a file through the file-system seam: when the
// seam's reads fail, the reader reports a file it could not read, and never a
// picture or values decoded from bytes it fetched behind the seam's back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "libs/media/images/decode.h"
#include "libs/media/testing/fixtures.h"
#include "platform/file_system.h"
#include "platform/scaled_decode.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/media/av_thumbnail.h"
#include "vellora_core/media/media_probe.h"

namespace vellora::core::media {
namespace {

namespace fx = ::vellora::media::testing;

// Makes a sample by running the ffmpeg program through the shell, so it must be on the path. Its
// output is dropped; a non-zero exit status fails the test and shows the command.
void make_media_file(const std::string& args, const std::string& out) {
    const std::string cmd = "ffmpeg -loglevel error -y " + args + " " + out + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A reader's outcome: empty when it read the file, else what it reported.
struct Outcome {
    bool ok = false;
    bool unreadable = false;  // the failure is the seam's read error
    std::string text;
};

// The error pointer is read only when ok is false, so callers may pass null for a success.
Outcome ffmpeg_outcome(bool ok, const Error* e) {
    if (ok) return {true, false, {}};
    // FFmpeg hands the read callback's EIO on as its own error.
    return {false, e->kind() == ErrorKind::FfmpegError && e->message().find("Input/output error") != std::string::npos,
            e->debug()};
}

// The scaled decoders carry the failed read's errno.
Outcome scaled_outcome(const Result<platform::ScaledRgba, platform::OsError>& r) {
    if (r) return {true, false, {}};
    // The error holds a converted code, not a bare errno, so EIO goes through the same conversion
    // before the two are compared.
    return {false, r.error().code == platform::hresult_from_errno(EIO), r.error().message.value_or("")};
}

// Runs each reader three times on the same sample: once with no fault, once with read_at failing
// and once with open failing. The first run proves that the sample decodes and that its bytes come
// through the seam; without it a reader that fails for another reason would pass the other two.
TEST(UnreadableFile, ReadersReportTheSeamsReadFailure) {
    test_support::TempDir tmp;
    auto write = [&](const std::string& name, const fx::Bytes& bytes) {
        const std::string path = tmp.file(name);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    };
    // The pictures share one pattern and size, so the cases differ only in format and reader.
    const auto rgba = fx::pattern_rgba(64, 48);
    const std::string png = write("picture.png", fx::png(64, 48, rgba));
    const std::string jpeg = write("photo.jpg", fx::jpeg(64, 48, rgba));
    const std::string tiff = write("scan.tif", fx::convert(64, 48, rgba, "tiff"));
    const std::string webp = write("still.webp", fx::webp(64, 48, rgba));
    const std::string video = tmp.file("clip.mp4");
    // One second at five frames a second: small, yet enough for both the values and a frame.
    make_media_file("-f lavfi -i testsrc=size=320x240:rate=5 -t 1 -pix_fmt yuv420p", video);
    const std::string sound = tmp.file("tone.m4a");
    make_media_file("-f lavfi -i sine=frequency=440:sample_rate=22050 -t 1 -c:a aac", sound);

    struct Case {
        const char* name;
        // Must be the very path the reader passes on, because the check below looks for it in the
        // recorded calls.
        std::string path;
        // The functions capture the sample paths by reference; those strings are declared before
        // the array and so outlive it.
        std::function<Outcome(platform::FileSystem&)> read;
    } cases[] = {
        {"PNG, the simplified reader", png,
         [&](platform::FileSystem& files) {
             auto r = ::vellora::media::images::decode_png_file(files, png);
             if (r) return Outcome{true, false, {}};
             return Outcome{false, r.error().kind == ::vellora::media::MediaError::Kind::Io, r.error().debug()};
         }},
        {"PNG, scaled while read", png, [&](platform::FileSystem& f) { return scaled_outcome(platform::scaled_decode(png, 32, false, f)); }},
        {"JPEG, scaled while read", jpeg, [&](platform::FileSystem& f) { return scaled_outcome(platform::scaled_decode(jpeg, 32, false, f)); }},
        {"JPEG, the reduced decode", jpeg, [&](platform::FileSystem& f) { return scaled_outcome(platform::scaled_decode_jpeg(jpeg, 32, false, f)); }},
        {"TIFF, scaled while read", tiff, [&](platform::FileSystem& f) { return scaled_outcome(platform::scaled_decode(tiff, 32, false, f)); }},
        {"TIFF, the reduced decode", tiff, [&](platform::FileSystem& f) { return scaled_outcome(platform::scaled_decode_tiff(tiff, 32, false, f)); }},
        {"WebP, scaled while read", webp, [&](platform::FileSystem& f) { return scaled_outcome(platform::scaled_decode(webp, 32, false, f)); }},
        {"video values", video,
         [&](platform::FileSystem& files) {
             // The error is asked for only after a failure, as a successful result has none to
             // give.
             auto r = extract_media_metadata(video, files);
             return ffmpeg_outcome(r.ok(), r.ok() ? nullptr : &r.error());
         }},
        {"video frame", video,
         [&](platform::FileSystem& files) {
             auto r = make_video_thumbnail(video, 480, files);
             return ffmpeg_outcome(r.ok(), r.ok() ? nullptr : &r.error());
         }},
        {"sound waveform", sound,
         [&](platform::FileSystem& files) {
             auto r = make_audio_thumbnail(sound, files);
             return ffmpeg_outcome(r.ok(), r.ok() ? nullptr : &r.error());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file system for each case, so that the recorded calls belong to this reader alone.
        platform::FaultyFileSystem files;
        const Outcome clean = c.read(files);
        ASSERT_TRUE(clean.ok) << clean.text;
        // A recorded read is the operation, a space and the path, as in "read_at
        // /tmp/x/picture.png". A reader that opened the file by itself would decode it just as
        // well but leave no such entry.
        bool read_through_seam = false;
        for (const std::string& call : files.calls())
            if (call == "read_at " + c.path) read_through_seam = true;
        EXPECT_TRUE(read_through_seam);

        for (const char* op : {"read_at", "open"}) {
            SCOPED_TRACE(op);
            // The reset comes first so that the open round does not still carry the read_at fault
            // of the round before.
            files.reset();
            files.fail_every(op, EIO);
            const Outcome failed = c.read(files);
            EXPECT_FALSE(failed.ok);
            // A failed open only has to make the reader fail. A failed read must also show up as a
            // read error, not as a damaged file, which is what unreadable tells apart.
            if (std::string(op) == "read_at") {
                EXPECT_TRUE(failed.unreadable) << failed.text;
            }
        }
    }
}

}  // namespace
}  // namespace vellora::core::media
