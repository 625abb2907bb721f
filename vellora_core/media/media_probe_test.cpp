/*
 * Builds one small real clip with the ffmpeg command line tool, runs extract_media_metadata on it
 * and on inputs that must fail, and compares the results. The clip and a temporary directory are
 * made once for the suite and shared by the tests, which only read the clip and add files of their
 * own beside it. The expected numbers come straight from the arguments of that ffmpeg command, so
 * the two have to change together.
 */
#include "vellora_core/media/media_probe.h"
#include "platform/file_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "libs/codec/value.h"

namespace vellora::core::media {
namespace {

namespace fs = std::filesystem;

class MediaFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id gives each running test process its own directory, so parallel runs don't
        // overwrite or remove each other's clip.
        dir_ = fs::temp_directory_path() / ("vl_probe_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        mp4_ = (dir_ / "clip.mp4").string();
        // The sine source is mono, hence the one channel expected later. The _private and
        // com.example.tag keys are written only so that a test can see them dropped.
        std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -f lavfi "
                          "-i sine=frequency=440:sample_rate=48000 -t 1 -c:v mpeg4 -c:a aac "
                          "-metadata title=Clip -metadata artist=Me "
                          "-metadata _private=1 -metadata com.example.tag=1 " + mp4_;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg CLI (scripts/install-deps) is needed";
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string write(const std::string& name, const std::string& body) {
        std::string p = (dir_ / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the probe.
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    static inline fs::path dir_;
    static inline std::string mp4_;
};

TEST_F(MediaFiles, VideoWithSound) {
    auto r = extract_media_metadata(mp4_, *platform::linux_file_system());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const MediaMetadata& m = *r;
    EXPECT_EQ(m.nb_streams, 2u);
    EXPECT_EQ(m.nb_chapters, 0u);
    // AAC packs 1024 samples per frame, and 48000 / 1024 = 46.875 is not whole, so the sound can't
    // end at exactly one second.
    EXPECT_NEAR(m.duration, 1.0, 0.2);
    EXPECT_NE(m.format.find("mp4"), std::string::npos);
    EXPECT_EQ(m.width, 320u);
    EXPECT_EQ(m.height, 240u);
    ASSERT_EQ(m.streams.size(), 2u);
    const auto& v = std::get<VideoMetadata>(m.streams[0]);
    EXPECT_EQ(v.stream_index, 0u);
    EXPECT_EQ(v.codec_name, "mpeg4");
    EXPECT_EQ(v.codec_tag, "mp4v");
    EXPECT_EQ(v.pix_fmt, "yuv420p");
    EXPECT_EQ(v.fps, (Rational{10, 1}));
    ASSERT_TRUE(v.chroma_location.has_value());
    const auto& a = std::get<AudioMetadata>(m.streams[1]);
    EXPECT_EQ(a.stream_index, 1u);
    EXPECT_EQ(a.codec_name, "aac");
    EXPECT_EQ(a.rate, 48000u);
    EXPECT_EQ(a.channels, 1u);
    EXPECT_EQ(a.format, "fltp");
    // Bookkeeping tags (major_brand, encoder, ...) and _/com. keys are dropped.
    ASSERT_TRUE(m.extra.is_object());
    EXPECT_EQ(m.extra.as_object().size(), 2u) << to_json(m);
    EXPECT_EQ(m.extra.find("title")->as_string(), "Clip");
    EXPECT_EQ(m.extra.find("artist")->as_string(), "Me");
    EXPECT_EQ(m.extra.find("encoder"), nullptr);
    EXPECT_EQ(m.extra.find("major_brand"), nullptr);
    // The record reads back from its own JSON.
    EXPECT_EQ(*media_metadata_from_json(to_json(m)), m);
}

TEST_F(MediaFiles, FailuresAreErrorValues) {
    auto text = extract_media_metadata(write("notes.txt", "plain text, not media\n"), *platform::linux_file_system());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), ErrorKind::FfmpegError);
    EXPECT_EQ(extract_media_metadata((dir_ / "missing.mp4").string(), *platform::linux_file_system()).error().kind(), ErrorKind::FfmpegError);
    // The byte 0xFF never occurs in valid UTF-8, so open_input throws here and the caller's guard
    // yields InvalidVideo instead of FfmpegError. The file need not exist.
    auto bad = extract_media_metadata((dir_ / "bad\xFF.mp4").string(), *platform::linux_file_system());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidVideo);
    EXPECT_EQ(bad.error().text(), "FFmpeg panics when extracing video metadata");
}

TEST_F(MediaFiles, PlaylistsCannotReachTheNetwork) {
    // Non-blocking, so the accept below returns -1 at once when nobody connected instead of
    // hanging the test.
    int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname then reads it back for
    // the URL.
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening has to start before the probe: the kernel then queues a connection by itself, and
    // a later accept still finds it.
    ASSERT_EQ(::listen(srv, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/seg.ts";
    std::string list = write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + url + "\n#EXT-X-ENDLIST\n");
    auto r = extract_media_metadata(list, *platform::linux_file_system());
    // The refused segment leaves nothing to probe; above all, no connection was made.
    int conn = ::accept(srv, nullptr, nullptr);
    EXPECT_LT(conn, 0);
    if (conn >= 0) ::close(conn);
    ::close(srv);
    // Both outcomes pass: an error, or a record without streams.
    if (r.ok()) {
        EXPECT_TRUE(r->streams.empty());
    }
}

}  // namespace
}  // namespace vellora::core::media
