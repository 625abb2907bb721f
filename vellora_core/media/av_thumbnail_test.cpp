/*
 * Checks the video and audio thumbnail makers, the stored media size and the waveform steps
 * beneath them. Most tests build their input at run time with the ffmpeg tool inside the fixture's
 * temporary directory, pass its path to a maker, then decode the returned WebP and compare size
 * and pixels with worked-out values or with ffmpeg's own picture. The ffmpeg and ffprobe programs
 * must therefore be on the path. The last tests skip files and feed samples or bins straight to
 * the binner and the renderer.
 */
#include "vellora_core/media/av_thumbnail.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "libs/media/images/webp.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/media/media_probe.h"

namespace vellora::core::media {
namespace {

// Makes a file with the ffmpeg tool; the arguments follow "-y".
void make_with_ffmpeg(const std::string& args, const std::string& out) {
    // The shell splits this line, so `args` may carry many options and its own quotes, while `out`
    // must be a path without spaces. The output of the tool is dropped; a failure shows only
    // through the exit status.
    const std::string cmd = "ffmpeg -loglevel error -y " + args + " " + out + " >/dev/null 2>&1";
    // A failed ASSERT leaves only this helper, not the test that called it. The caller goes on and
    // then fails at its own check of the thumbnail.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

::vellora::media::images::webp::Rgba decode(const EncodedThumbnail& t) {
    // A failed decode is recorded and yields an empty picture, so callers that index pixels must
    // check the size first. ASSERT cannot be used here because it needs a function that returns
    // void.
    auto r = ::vellora::media::images::webp::decode_webp_rgba(t.data);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ::vellora::media::images::webp::Rgba{};
}

class AvThumbnailTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each test has its own TempDir object and
    // may reuse short file names.
    test_support::TempDir tmp;
};

TEST_F(AvThumbnailTest, VideoFramesScaleToTheWidth) {
    // Heights are 480 * height / width, rounded down: 1920x1080 gives 270, 1080x1920 gives 853
    // (from 853.33), and 320x240 is enlarged to 360.
    struct Case {
        std::string size;
        std::uint32_t w, h;
    } cases[] = {{"1920x1080", 480, 270}, {"1080x1920", 480, 853}, {"320x240", 480, 360}};
    for (const auto& c : cases) {
        const std::string out = tmp.file("v" + c.size + ".mp4");
        make_with_ffmpeg("-f lavfi -i testsrc=size=" + c.size + ":rate=5 -t 1 -pix_fmt yuv420p", out);
        auto t = make_video_thumbnail(out, 480, *platform::linux_file_system());
        // Fatal on purpose: without a value there is nothing for the checks below to read.
        ASSERT_TRUE(t.ok()) << c.size << ": " << t.error().debug();
        EXPECT_EQ(t->content_type, "image/webp");
        EXPECT_EQ(t->width, c.w);
        EXPECT_EQ(t->height, c.h);
        // The size in the record and the size inside the encoded data are separate facts, so both
        // are compared.
        auto img = decode(*t);
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
    }
}

// Runs a shell command and gathers its standard output as raw bytes, zero bytes included. The exit
// status is not looked at, and a command that cannot start gives an empty string, so callers must
// check what came back before using it.
std::string command_output(const std::string& cmd) {
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A phone video held upright: 1280 x 720 coded, shown turned by its display
// matrix. Its stored size and thumbnail are the picture as shown, as ffprobe
// tells and as ffmpeg itself draws it.
TEST_F(AvThumbnailTest, DisplayRotationTurnsTheSizeAndThePicture) {
    const std::string coded = tmp.file("coded.mp4");
    make_with_ffmpeg("-f lavfi -i testsrc=size=1280x720:rate=5 -t 1 -pix_fmt yuv420p", coded);
    for (const char* rotate : {"90", "270", "180"}) {
        SCOPED_TRACE(std::string("rotate ") + rotate);
        const std::string out = tmp.file(std::string("turned") + rotate + ".mp4");
        // Copying the stream leaves the coded pictures as they are, so only the rotation data
        // differs between the three files.
        make_with_ffmpeg("-i " + coded + " -c copy -metadata:s:v:0 rotate=" + rotate, out);
        const std::string probe = command_output("ffprobe -v error -select_streams v:0 -show_streams " + out);
        // Proves that the input really carries a matrix. Without this, a tool that ignored the
        // rotate tag would leave an ordinary video and the test would check nothing about turning.
        ASSERT_NE(probe.find("side_data_type=Display Matrix"), std::string::npos) << probe;
        // The coded width must still be 1280, or the picture itself was turned and no rotation is
        // left to apply.
        ASSERT_NE(probe.find("width=1280"), std::string::npos);
        // Only a quarter turn swaps the sides: 90 and 270 show 720x1280, while 180 stays 1280x720.
        const bool quarter = std::string(rotate) != "180";
        const std::uint32_t shown_w = quarter ? 720 : 1280, shown_h = quarter ? 1280 : 720;

        auto md = extract_media_metadata(out, *platform::linux_file_system());
        ASSERT_TRUE(md.ok()) << md.error().debug();
        EXPECT_EQ(md->width, shown_w);
        EXPECT_EQ(md->height, shown_h);

        auto t = make_video_thumbnail(out, 480, *platform::linux_file_system());
        ASSERT_TRUE(t.ok()) << t.error().debug();
        // For the quarter turns this is 480 * 1280 / 720 = 853, and for 180 it is 480 * 720 / 1280
        // = 270.
        const std::uint32_t tw = 480, th = std::uint32_t(480ull * shown_h / shown_w);
        EXPECT_EQ(t->width, tw);
        EXPECT_EQ(t->height, th);
        auto img = decode(*t);
        ASSERT_EQ(img.width, tw);
        ASSERT_EQ(img.height, th);
        // ffmpeg turns the first frame by the same matrix.
        const std::string ref = command_output("ffmpeg -loglevel error -i " + out + " -frames:v 1 -vf scale=" + std::to_string(tw) +
                                               ":" + std::to_string(th) + " -f rawvideo -pix_fmt rgba -");
        // The loop below indexes both pictures by this length. For 480x853 it is 1,637,760 bytes;
        // a failed command would give fewer.
        ASSERT_EQ(ref.size(), std::size_t(tw) * th * 4);
        // Sums the absolute difference of the red, green and blue bytes; every fourth byte is
        // alpha and is skipped. The cast to an unsigned byte matters because char may be signed,
        // which would turn 200 into -56.
        double diff = 0;
        for (std::size_t i = 0; i < ref.size(); ++i)
            if (i % 4 != 3) diff += std::abs(int(std::uint8_t(ref[i])) - int(img.pixels[i]));
        // The mean difference per colour byte may reach 20 of 255, since two scalers and an
        // encoder do not agree byte for byte.
        EXPECT_LT(diff / (double(tw) * th * 3), 20.0);
    }
}

// The thumbnail as ffmpeg reads it back: its size and its RGBA pixels.
struct ReadBack {
    // Zero sizes with no pixels mean that ffprobe could not tell the size.
    std::uint32_t width = 0, height = 0;
    std::string rgba;
};
ReadBack read_back(const EncodedThumbnail& t, const std::string& file) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(t.data.data()), std::streamsize(t.data.size()));
    ReadBack r;
    const std::string size =
        command_output("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " + file);
    // The probe prints the size as "480x360". Anything that does not give two numbers returns
    // without pixels, and the caller's size checks then fail.
    if (std::sscanf(size.c_str(), "%ux%u", &r.width, &r.height) != 2) return r;
    r.rgba = command_output("ffmpeg -loglevel error -i " + file + " -f rawvideo -pix_fmt rgba -");
    return r;
}

// Videos too short for a frame to follow the first key frame; the decoder
// still holds their frames when the packets run out. x264 by default delays
// its output for reordered frames. Frame 0 is red, every later frame blue:
// a key frame followed by others gives frame 0, an intra-only video its
// second frame.
TEST_F(AvThumbnailTest, ShortVideosGiveTheirFrame) {
    // N is the frame number, so red is 255 only in frame 0 and blue only in later ones. The
    // backslashes keep ffmpeg from taking the commas as filter separators, and the single quotes
    // keep the shell away from the brackets and backslashes.
    const std::string two_colours =
        "-f lavfi -i color=black:s=64x48:r=30 -vf format=rgb24,geq=r='if(eq(N\\,0)\\,255\\,0)':g=0:b='if(eq(N\\,0)\\,0\\,255)'";
    struct Case {
        std::string name, args;
        bool red;
    } cases[] = {
        {"h264_1.mp4", "-frames:v 1 -c:v libx264 -pix_fmt yuv420p", true},
        {"h264_2.mp4", "-frames:v 2 -c:v libx264 -pix_fmt yuv420p", true},
        {"h264_3.mp4", "-frames:v 3 -c:v libx264 -pix_fmt yuv420p", true},
        {"h264_1.mkv", "-frames:v 1 -c:v libx264 -pix_fmt yuv420p", true},
        {"mjpeg_1.avi", "-frames:v 1 -c:v mjpeg", true},
        {"mjpeg_2.avi", "-frames:v 2 -c:v mjpeg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp.file(c.name);
        make_with_ffmpeg(two_colours + " " + c.args, out);
        auto t = make_video_thumbnail(out, 480, *platform::linux_file_system());
        // Records the failure and goes on, so one broken container does not hide the results of
        // the others.
        if (!t.ok()) {
            ADD_FAILURE() << t.error().debug();
            continue;
        }
        EXPECT_EQ(t->width, 480u);
        // The 64x48 source is enlarged: 480 * 48 / 64 = 360.
        EXPECT_EQ(t->height, 360u);
        const ReadBack img = read_back(*t, tmp.file(c.name + ".webp"));
        ASSERT_EQ(img.width, 480u);
        ASSERT_EQ(img.height, 360u);
        ASSERT_EQ(img.rgba.size(), std::size_t(480) * 360 * 4);
        // Mean red and mean blue over all 172,800 pixels tell which frame was chosen without
        // depending on a single pixel.
        double r = 0, b = 0;
        for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
            r += std::uint8_t(img.rgba[i]);
            b += std::uint8_t(img.rgba[i + 2]);
        }
        r /= 480.0 * 360;
        b /= 480.0 * 360;
        // The expected colour must be strong and the other weak. The gap between 40 and 200 leaves
        // room for colour conversion and encoding loss, yet a mix of both frames would fail.
        EXPECT_GT(c.red ? r : b, 200.0);
        EXPECT_LT(c.red ? b : r, 40.0);
    }
}

// A picture as shown is scaled to the width unless its height would pass
// what WebP can hold; then its long side is held to that, in proportion.
TEST_F(AvThumbnailTest, NarrowTallVideosKeepTheirShapeWithinWebpLimits) {
    // The longest side WebP can store, the largest 14-bit number.
    constexpr std::uint32_t kWebpSide = 16383;
    // At width 480 a 16x546 picture is 16380 high and still fits, while 16x548 would be 16440, so
    // its height is held to 16383 and its width becomes 16 * 16383 / 548 = 478. The 16x2000 case
    // gives 131 and the 4000-long ones 65. The wide case rounds 1.92 down to a height of 1.
    struct Case {
        std::string name, size, args, rotate;
        std::uint32_t w, h;
    } cases[] = {
        {"tall.mp4", "16x2000", "-c:v libx264 -pix_fmt yuv444p", "", 16 * kWebpSide / 2000, kWebpSide},
        {"taller.mkv", "16x4000", "-c:v ffv1", "", 16 * kWebpSide / 4000, kWebpSide},
        {"wide_turned.mp4", "4000x16", "-c:v libx264 -pix_fmt yuv444p", "90", 16 * kWebpSide / 4000, kWebpSide},
        {"fits.mp4", "16x546", "-c:v libx264 -pix_fmt yuv444p", "", 480, 480 * 546 / 16},
        {"just_over.mp4", "16x548", "-c:v libx264 -pix_fmt yuv444p", "", 16 * kWebpSide / 548, kWebpSide},
        {"wide.mp4", "4000x16", "-c:v libx264 -pix_fmt yuv444p", "", 480, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = tmp.file(c.name);
        make_with_ffmpeg("-f lavfi -i testsrc2=size=" + c.size + ":rate=5 -frames:v 3 " + c.args, out);
        // The rotation is added in a second pass over the finished file. `out` then names the
        // turned copy, so the thumbnail and ffmpeg's reference both come from it.
        if (!c.rotate.empty()) {
            const std::string turned = tmp.file("turned_" + c.name);
            make_with_ffmpeg("-i " + out + " -c copy -metadata:s:v:0 rotate=" + c.rotate, turned);
            out = turned;
        }
        auto t = make_video_thumbnail(out, 480, *platform::linux_file_system());
        if (!t.ok()) {
            ADD_FAILURE() << t.error().debug();
            continue;
        }
        EXPECT_EQ(t->width, c.w);
        EXPECT_EQ(t->height, c.h);
        const ReadBack img = read_back(*t, out + ".webp");
        ASSERT_EQ(img.width, c.w);
        ASSERT_EQ(img.height, c.h);
        // ffmpeg's own first frame, shown and scaled the same way, looks alike.
        const std::string ref = command_output("ffmpeg -loglevel error -i " + out + " -frames:v 1 -vf scale=" + std::to_string(c.w) +
                                               ":" + std::to_string(c.h) + " -f rawvideo -pix_fmt rgba -");
        ASSERT_EQ(ref.size(), std::size_t(c.w) * c.h * 4);
        // Both buffers are walked with one index, so their lengths must agree first.
        ASSERT_EQ(img.rgba.size(), ref.size());
        double diff = 0;
        for (std::size_t i = 0; i < ref.size(); ++i)
            if (i % 4 != 3) diff += std::abs(int(std::uint8_t(ref[i])) - int(std::uint8_t(img.rgba[i])));
        EXPECT_LT(diff / (double(c.w) * c.h * 3), 20.0);
    }
}

TEST_F(AvThumbnailTest, AFileWithoutTheStreamKindFails) {
    // Each file holds just one kind of stream: the sine source has no picture, and -an keeps sound
    // out of the video. Each maker is then given the file meant for the other.
    const std::string audio = tmp.file("a.mp3");
    make_with_ffmpeg("-f lavfi -i sine=frequency=440:duration=1", audio);
    const std::string video = tmp.file("v.mp4");
    make_with_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5 -t 1 -pix_fmt yuv420p -an", video);
    auto v = make_video_thumbnail(audio, 480, *platform::linux_file_system());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), ErrorKind::FfmpegError);
    // The message is checked as well as the kind, because other ffmpeg failures share the same
    // kind.
    EXPECT_EQ(v.error().message(), "Stream not found");
    auto a = make_audio_thumbnail(video, *platform::linux_file_system());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "Stream not found");
}

TEST_F(AvThumbnailTest, OneSecondOfSoundFillsThePicture) {
    // 22,050 samples over 480 columns is 45.94 samples a column, which becomes 46.
    EXPECT_EQ(waveform_bin_size(1.0), 46u);
    std::vector<float> samples(22050);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(std::sin(double(i) / 10.0));
    auto bins = bin_samples(samples, 46);
    // 479 full bins of 46 take 22,034 samples, and the last 16 make a partial bin that still
    // counts, giving 480.
    EXPECT_EQ(bins.min.size(), 480u);
    // More samples than the bins hold: never more than the bins asked for.
    const std::vector<float> longer(46 * 500, 0.25f);
    // The 23,000 samples would fill 500 bins of 46, so the third argument is what limits the
    // result, down to no bins at all.
    for (std::uint32_t n : {0u, 1u, 480u}) EXPECT_EQ(bin_samples(longer, 46, n).max.size(), n);

    // One rate lies above and one below the 22,050 samples a second used for binning, so sound is
    // resampled in both directions.
    for (const char* rate : {"44100", "8000"}) {
        const std::string out = tmp.file(std::string("s") + rate + ".mp3");
        make_with_ffmpeg(std::string("-f lavfi -i sine=frequency=300:sample_rate=") + rate + ":duration=1", out);
        auto t = make_audio_thumbnail(out, *platform::linux_file_system());
        ASSERT_TRUE(t.ok()) << rate << ": " << t.error().debug();
        EXPECT_EQ(t->width, 480u);
        EXPECT_EQ(t->height, 240u);
        auto img = decode(*t);
        // The pixel lookup below assumes rows of 480 pixels, so a different width must stop the
        // test here.
        ASSERT_EQ(img.width, 480u);
        // The middle row is drawn in the bar colour at both edges; the corners stay clear.
        auto px = [&](std::uint32_t x, std::uint32_t y) { return &img.pixels[(std::size_t(y) * 480 + x) * 4]; };
        // Samples both ends and the centre of row 120. The first is byte (120 * 480 + 2) * 4 =
        // 230,408.
        for (std::uint32_t x : {2u, 240u, 470u}) {
            const std::uint8_t* p = px(x, 120);
            // Colour may drift by 12 levels in encoding, but a bar must be fully opaque.
            EXPECT_NEAR(p[0], 113, 12) << rate << " x=" << x;
            EXPECT_NEAR(p[1], 92, 12) << rate << " x=" << x;
            EXPECT_NEAR(p[2], 255, 12) << rate << " x=" << x;
            EXPECT_EQ(p[3], 255) << rate << " x=" << x;
        }
    }
}

TEST_F(AvThumbnailTest, SilenceIsFullyTransparent) {
    const std::string out = tmp.file("quiet.wav");
    make_with_ffmpeg("-f lavfi -i anullsrc=r=22050:cl=mono -t 1", out);
    auto t = make_audio_thumbnail(out, *platform::linux_file_system());
    ASSERT_TRUE(t.ok()) << t.error().debug();
    auto img = decode(*t);
    // An empty picture would pass the loop below without one pixel being looked at.
    ASSERT_FALSE(img.pixels.empty());
    bool clear = true;
    // Starts at byte 3 and steps by 4, so only alpha is read.
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) clear = clear && img.pixels[i] == 0;
    EXPECT_TRUE(clear);
}

TEST_F(AvThumbnailTest, PlaylistsAndBrokenFilesAreRefused) {
    // A playlist named like a video that lists a file outside the library.
    const std::string outside = tmp.file("outside.mp4");
    // A sound video, so the refusal of the lists that name it cannot be blamed on their target.
    make_with_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5 -t 1 -pix_fmt yuv420p", outside);
    // Both lists have a video's extension, so a check by name alone would let them through.
    std::ofstream(tmp.file("list.mp4")) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" << outside << "\n#EXT-X-ENDLIST\n";
    std::ofstream(tmp.file("concat.mp4")) << "ffconcat version 1.0\nfile '" << outside << "'\n";
    std::ofstream(tmp.file("junk.mp4")) << "this is no video at all, only text";
    std::string cut;
    {
        std::ifstream in(outside, std::ios::binary);
        cut.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Keeps the first third of a real video: a file that begins properly and stops short.
        cut.resize(cut.size() / 3);
    }
    std::ofstream(tmp.file("cut.mp4"), std::ios::binary) << cut;
    // The last name is never created, which covers a path that cannot be opened.
    for (const char* name : {"list.mp4", "concat.mp4", "junk.mp4", "cut.mp4", "missing.mp4"}) {
        auto v = make_video_thumbnail(tmp.file(name), 480, *platform::linux_file_system());
        auto a = make_audio_thumbnail(tmp.file(name), *platform::linux_file_system());
        // Sound fails for every name, the cut video included, because its source has no audio
        // stream.
        EXPECT_FALSE(a.ok()) << name;
        if (std::string(name) == "cut.mp4") continue;  // may still give its first frame
        EXPECT_FALSE(v.ok()) << name;
    }
    auto list = make_video_thumbnail(tmp.file("list.mp4"), 480, *platform::linux_file_system());
    ASSERT_FALSE(list.ok());
    // Pins the reason for the refusal. Without it, a list that was opened and then failed on
    // something else would also pass.
    EXPECT_EQ(list.error().message(), "Playlist and concatenation inputs are not read");
}

// Files whose later part is in another channel layout, as plain joins of
// two files give: the waveform step answers, with a picture or an error.
TEST_F(AvThumbnailTest, AChannelCountChangingMidStreamIsAnswered) {
    // The MP3 options leave out the info frame and the ID3 tag, so in the joined file the second
    // part's audio frames follow the first part's directly.
    struct Case {
        std::string name, first, second;
    } cases[] = {
        {"stereo_then_mono.mp3", "-ac 2 -c:a libmp3lame -write_xing 0 -id3v2_version 0",
         "-ac 1 -c:a libmp3lame -write_xing 0 -id3v2_version 0"},
        {"mono_then_stereo.mp3", "-ac 1 -c:a libmp3lame -write_xing 0 -id3v2_version 0",
         "-ac 2 -c:a libmp3lame -write_xing 0 -id3v2_version 0"},
        {"six_then_mono.ogg", "-ac 6 -c:a libvorbis", "-ac 1 -c:a libvorbis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the dot, as in ".mp3". The parts of both MP3 cases therefore share their names and
        // are overwritten by the later case.
        const std::string ext = c.name.substr(c.name.rfind('.'));
        const std::string a = tmp.file("first" + ext), b = tmp.file("second" + ext);
        make_with_ffmpeg("-f lavfi -i sine=frequency=440:duration=2 " + c.first, a);
        make_with_ffmpeg("-f lavfi -i sine=frequency=440:duration=2 " + c.second, b);
        const std::string joined = tmp.file(c.name);
        // Joins the raw bytes. Going through ffmpeg instead could even out the layouts and remove
        // the change under test.
        ASSERT_EQ(std::system(("cat " + a + " " + b + " > " + joined).c_str()), 0);
        auto t = make_audio_thumbnail(joined, *platform::linux_file_system());
        if (t.ok()) {
            EXPECT_EQ(decode(*t).width, 480u);
        } else {
            // Either answer is accepted, but an error must come as an FfmpegError; a crash or a
            // hang fails the run.
            EXPECT_EQ(t.error().kind(), ErrorKind::FfmpegError) << t.error().debug();
        }
    }
}

// A PCM WAV file of 16-bit mono samples with the given header rate.
void write_wav(const std::string& path, std::uint32_t rate, std::uint32_t samples) {
    std::string b;
    // Appends the lowest byte first, as WAV requires, whatever the byte order of the machine.
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { b.push_back(char(v & 0xff)); b.push_back(char(v >> 8)); };
    b += "RIFF";
    // The RIFF size counts what follows it: 36 bytes of header and two bytes per sample, so 600
    // samples give 1236.
    u32(36 + samples * 2);
    b += "WAVEfmt ";
    u32(16);
    // From here: PCM, one channel, the rate, bytes per second, two bytes per sample frame and 16
    // bits. The bytes per second must follow the stated rate for the header to agree with itself.
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    b += "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(std::uint16_t(std::int16_t(10000 * std::sin(double(i) / 7.0))));
    std::ofstream(path, std::ios::binary) << b;
}

// A header may state a rate far below any real recording; each stated
// second still becomes 22,050 samples. Short sound at a low rate is drawn;
// days of it are refused instead of being resampled.
TEST_F(AvThumbnailTest, AVeryLowSampleRateIsNotResampledWithoutEnd) {
    // At 1 Hz, 600 samples state ten minutes, or 13,230,000 samples after resampling. 200,000
    // samples state over two days, about 4.4 billion, from a file of only 400 KB.
    struct Case {
        std::uint32_t rate, samples;
        bool drawn;
    } cases[] = {
        {4000, 4000 * 5, true},
        {1, 600, true},
        {1, 200000, false},
    };
    for (const auto& c : cases) {
        const std::string name = "r" + std::to_string(c.rate) + "_" + std::to_string(c.samples) + ".wav";
        SCOPED_TRACE(name);
        write_wav(tmp.file(name), c.rate, c.samples);
        const std::string probe = command_output("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 " + tmp.file(name));
        // Confirms that ffprobe takes the odd rate as written; otherwise the case would quietly
        // test another one.
        ASSERT_EQ(probe, std::to_string(c.rate) + "\n");
        auto t = make_audio_thumbnail(tmp.file(name), *platform::linux_file_system());
        EXPECT_EQ(t.ok(), c.drawn) << (t.ok() ? std::string("drawn") : t.error().debug());
        if (t.ok()) {
            const auto img = decode(*t);
            ASSERT_EQ(img.pixels.size(), std::size_t(480) * 240 * 4);
            // The middle column has its bar.
            bool bar = false;
            // One opaque pixel anywhere in column 240 is enough; the height of the bar is not
            // checked.
            for (std::size_t y = 0; y < 240; ++y) bar = bar || img.pixels[(y * 480 + 240) * 4 + 3] == 255;
            EXPECT_TRUE(bar);
        }
    }
}

// The kept bins stay few whatever length the header stated, and they cover
// every sample that came: a loud end after a long quiet start is drawn.
TEST(WaveformBinnerTest, KeptBinsStayFewWhenTheStatedLengthIsTooShort) {
    // Each case sends ten minutes of samples, 13,230,000, with a stated length that is far too
    // short, zero or right.
    struct Case {
        double stated_seconds;
        std::uint64_t samples;
    } cases[] = {
        {0.026, 22050ull * 600},
        {0.0, 22050ull * 600},
        {600.0, 22050ull * 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stated_seconds);
        WaveformBinner binner(c.stated_seconds);
        std::size_t most = 0;
        for (std::uint64_t i = 0; i < c.samples; ++i) {
            // Only the last hundredth is loud, so losing the tail would leave the final bin quiet.
            const bool loud_end = i >= c.samples - c.samples / 100;
            // The sign alternates so that both the minimum and the maximum of a bin move. 30000 of
            // 32768 is about 0.92, just over the 0.9 asked for below.
            binner.add(std::int16_t(loud_end ? (i % 2 ? 30000 : -30000) : (i % 2 ? 100 : -100)));
            // Looks at the count during the run too, since a peak in between would not show in the
            // finished bins.
            if (i % 4096 == 0) most = std::max(most, binner.kept());
        }
        const WaveformBins bins = binner.finish();
        most = std::max(most, bins.min.size());
        EXPECT_LE(most, std::size_t(64) * kWaveformWidth);
        ASSERT_FALSE(bins.max.empty());
        EXPECT_GT(bins.max.back(), 0.9f);
        EXPECT_LT(bins.max.front(), 0.1f);
        // Every sample lies in a kept bin.
        EXPECT_GE(std::uint64_t(bins.bin_size) * bins.min.size(), c.samples);
        // Together with the check above, this asks for exactly as many bins as the samples need:
        // the last one starts before the samples end.
        EXPECT_LT(std::uint64_t(bins.bin_size) * (bins.min.size() - 1), c.samples);
    }
}

TEST(WaveformRender, BarsFollowTheirBins) {
    // Two full-range bins are spread over four columns, and each column must reach the top row 0
    // and the bottom row 9.
    WaveformBins full{1, {-1.f, -1.f}, {1.f, 1.f}};
    auto px = render_waveform(full, 4, 10);
    for (std::uint32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(px[(0 * 4 + x) * 4 + 3], 255) << x;
        EXPECT_EQ(px[(9 * 4 + x) * 4 + 3], 255) << x;
    }
    // Samples from outside may be infinite or huge (found by fuzzing): the bars
    // stay inside the picture.
    const float inf = std::numeric_limits<float>::infinity();
    // Only the first column's ends are checked. The other bins need just to be drawn without
    // writing outside the picture.
    WaveformBins wild{1, {-inf, 0.f, -1e30f, std::nanf("")}, {inf, 1e30f, 0.5f, 1.f}};
    auto clipped = render_waveform(wild, 4, 10);
    EXPECT_EQ(clipped[(0 * 4 + 0) * 4 + 3], 255);
    EXPECT_EQ(clipped[(9 * 4 + 0) * 4 + 3], 255);
    // A bin that is not a number draws nothing, so every alpha byte stays 0.
    WaveformBins none{1, {std::nanf("")}, {std::nanf("")}};
    auto clear = render_waveform(none, 4, 10);
    for (std::size_t i = 3; i < clear.size(); i += 4) EXPECT_EQ(clear[i], 0);
    // No bins still give a whole transparent picture, 4 * 10 * 4 = 160 bytes.
    EXPECT_EQ(render_waveform(WaveformBins{}, 4, 10), std::vector<std::uint8_t>(160, 0));
}

}  // namespace
}  // namespace vellora::core::media
