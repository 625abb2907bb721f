/*
 * Tests the image services at three levels. Codec tests decode a small PNG and a set of broken
 * inputs, and bitmap tests carry known pixels from a BGRA source to a bitmap and back. The
 * ShellImages fixture uses a recording shell with preset answers to check which requests are made
 * and in what order. The LinuxShellImages tests run the real Linux shell images on files in a
 * temporary directory, partly through a file system that records calls and can be told to fail.
 * Services holds plain pointers, so every fake must outlive the calls that use it.
 */
#include "libs/system_api/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "libs/system_api/test_png.h"
#include "libs/system_api/test_services.h"
#include "platform/file_system.h"
#include "platform/shell_images.h"

namespace vellora::system_api {
namespace {

using Bytes = std::vector<uint8_t>;

// The base services plus the Linux codecs, which the decoding path needs to create its decoder.
Services codec_services() {
    Services s = testing::base_services();
    s.codecs = &platform::linux_image_codecs();
    return s;
}

TEST(DecodeWithCodecs, PngBecomesRgba) {
    auto img = image::decode_with_wic(codec_services(), testdata::png_3x2());
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->kind, Image8::Kind::Rgba8);
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    // The expected bytes are in RGBA order, although decoding passes through BGRA, so swapped
    // channels would show here. The pixels with alpha 128 and 0 keep their full 255 colour, which
    // shows that alpha is not multiplied in.
    EXPECT_EQ(img->data, (Bytes{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,  //
                                10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
}

TEST(DecodeWithCodecs, UnknownTruncatedAndHostileBytesFail) {
    Bytes png = testdata::png_3x2();
    // Empty input, bytes of no format, a PNG cut after 40 bytes, and bare format heads with no
    // picture behind them. Each must come back as an OS error, not as an empty image.
    std::vector<Bytes> inputs = {{}, Bytes(100, 0x42), Bytes(png.begin(), png.begin() + 40),
                                 Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'},
                                 Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}};
    // A PNG header claiming 100000 × 100000 pixels.
    Bytes huge = png;
    // A PNG stores its width at bytes 16 to 19 and its height at 20 to 23, high byte first.
    // 0x000186A0 is 100000, so as BGRA the picture would take 40 billion bytes.
    huge[16] = 0x00; huge[17] = 0x01; huge[18] = 0x86; huge[19] = 0xA0;
    huge[20] = 0x00; huge[21] = 0x01; huge[22] = 0x86; huge[23] = 0xA0;
    inputs.push_back(huge);
    for (const auto& bytes : inputs) {
        auto img = image::decode_with_wic(codec_services(), bytes);
        ASSERT_FALSE(img.ok());
        EXPECT_EQ(img.error().kind, SystemErrorKind::OS);
    }
}

TEST(BgraSources, OnlyBgraIsCopiedOrTurnedIntoABitmap) {
    platform::BitmapSource bgr{platform::PixelFormat::bgr24, 1, 1, {1, 2, 3}};
    EXPECT_EQ(image::copy_bgra_pixels(bgr).error().message(),
              "Invalid image: Only 32-bit BGRA IWICBitmapSource is supported");
    EXPECT_EQ(image::to_hbitmap(bgr).error().message(), "Invalid image: Only 32-bit BGRA IWICBitmapSource is supported");

    // Eight different values make a swapped byte or pixel visible in the comparisons below.
    platform::BitmapSource bgra{platform::PixelFormat::bgra32, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto raw = image::copy_bgra_pixels(bgra);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->data, bgra.pixels);
    auto bmp = image::to_hbitmap(bgra);
    ASSERT_TRUE(bmp.ok());
    auto dib = image::dib_section(bmp->get());
    ASSERT_TRUE(dib.ok());
    EXPECT_EQ(dib->width, 2u);
    // Byte 4 is the first byte of the second pixel, so this also shows that the pixels are packed
    // four bytes apart.
    EXPECT_EQ(dib->bits[4], 5);
    // The bitmap is handed over here, and dib->bits pointed into it, so dib must not be read after
    // this line.
    auto back = image::hbitmap_to_raw_image(std::move(bmp).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->data, bgra.pixels);
}

TEST(Bitmaps, ErrorsOfTheBitmapHelpers) {
    EXPECT_EQ(image::dib_section(nullptr).error().display(), "GetObject failed");
    // No pixel storage is attached, so both readers fail. It is lent to dib_section first because
    // hbitmap_to_raw_image takes it away.
    auto plain = image::create_bitmap(4, 4);
    EXPECT_EQ(image::dib_section(plain.get()).error().display(), "GetObject does not return DIBSECTION");
    EXPECT_EQ(image::hbitmap_to_raw_image(std::move(plain)).error().display(), "GetDIBits failed");
    EXPECT_EQ(image::hbitmap_to_raw_image(nullptr).error().display(), "GetObject failed");
    // There is no result to compare: the test passes if dropping a null handle does nothing
    // harmful.
    image::drop_bitmap(nullptr);
}

class ShellImages : public ::testing::Test {
protected:
    // The returned services point at shell_, so they must not be kept beyond the test. Every test
    // has its own fixture and starts with an empty request record.
    Services services() {
        Services s = testing::base_services();
        s.shell_images = &shell_;
        return s;
    }
    platform::GdiBitmap icon() {
        platform::GdiBitmap b;
        b.width = 1;
        b.height = 1;
        b.dib_section = true;
        b.bits = {9, 9, 9, 255};
        return b;
    }
    platform::RecordingShellImages shell_;
};

TEST_F(ShellImages, ThumbnailFallbacksByExtension) {
    const uint32_t thumb = platform::kImageScaleUp | platform::kImageThumbnailOnly;
    const uint32_t icon_only = platform::kImageScaleUp | platform::kImageIconOnly;
    // Answers are keyed by path and flags. No thumbnail answer is set for the .exe and the .lnk,
    // so their first request fails and the fallback has to find these. The upper-case extension
    // checks that case is ignored.
    shell_.set_answer("/p/app.EXE", icon_only, icon());
    shell_.set_answer("/p/link.lnk", platform::kImageScaleUp, icon());
    shell_.set_answer("/p/a.txt", thumb, err(OsError::from_code(platform::WTS_E_FAILEDEXTRACTION)));

    EXPECT_TRUE(image::shell_thumbnail(services(), "/p/app.EXE").ok());
    EXPECT_TRUE(image::shell_thumbnail(services(), "/p/link.lnk").ok());
    auto txt = image::shell_thumbnail(services(), "/p/a.txt");
    ASSERT_FALSE(txt.ok());
    EXPECT_EQ(txt.error().code, platform::WTS_E_FAILEDEXTRACTION);
    auto exe_icon = image::shell_icon(services(), "/p/app.EXE");
    ASSERT_TRUE(exe_icon.ok());
    EXPECT_EQ(exe_icon->format, ColorFormat::Bgra);

    auto reqs = shell_.requests();
    // Two requests for the .exe, two for the .lnk, one for the .txt and one for the icon make six.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].flags, thumb);
    EXPECT_EQ(reqs[1].flags, icon_only);
    EXPECT_EQ(reqs[3].flags, platform::kImageScaleUp);
    EXPECT_EQ(reqs[4].flags, thumb);  // .txt: no retry
    EXPECT_EQ(reqs[5].flags, icon_only);
    for (const auto& r : reqs) EXPECT_EQ(r.width, 1024u);
}

TEST_F(ShellImages, MissingItemFailsBeforeAsking) {
    // Opening the item fails, so its error must come through unchanged and no picture request may
    // be recorded.
    shell_.set_missing("/nope", OsError::from_errno(2));
    EXPECT_EQ(image::shell_icon(services(), "/nope").error(), OsError::from_errno(2));
    EXPECT_TRUE(shell_.requests().empty());
}

}  // namespace
}  // namespace vellora::system_api

namespace vellora::system_api {
namespace {

TEST(LinuxShellImages, ThumbnailOfAPngAndIconsOfOtherFiles) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("vl-thumb-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto png = testdata::png_3x2();
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    std::ofstream(dir / "a.txt") << "text";
    Services s = testing::base_services();
    auto shell = platform::make_linux_shell_images(platform::linux_file_system());
    // Only a borrowed pointer is stored, so shell has to stay in scope until the last call through
    // s.
    s.shell_images = shell.get();

    auto thumb = image::shell_thumbnail(s, (dir / "a.png").string());
    ASSERT_TRUE(thumb.ok()) << thumb.error().display();
    EXPECT_EQ(thumb->width, 1024u);  // scaled up to the requested size
    // A 3 × 2 picture scaled to a width of 1024 is 1024 × 2 / 3 = 682.67 high, rounded down to
    // 682.
    EXPECT_EQ(thumb->height, 682u);
    // A text file has no thumbnail, and .txt has no fallback, so the shell's own error code
    // arrives here. The icon request below succeeds for the same file.
    EXPECT_EQ(image::shell_thumbnail(s, (dir / "a.txt").string()).error().code, platform::WTS_E_FAILEDEXTRACTION);
    auto icon = image::shell_icon(s, (dir / "a.txt").string());
    ASSERT_TRUE(icon.ok());
    EXPECT_EQ(icon->width, 1024u);
    EXPECT_FALSE(image::shell_icon(s, (dir / "missing").string()).ok());
    fs::remove_all(dir);
}

// The shell's images read what they picture through the file system they were
// made with: its calls name the file, and a refused read gives no thumbnail
// while the icon, which needs no content, still comes.
TEST(LinuxShellImages, ReadThroughTheirFileSystem) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vl-thumb-fs-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto png = testdata::png_3x2();
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    std::ofstream(dir / "a.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
                                    "<rect width=\"40\" height=\"20\" fill=\"red\"/></svg>";
    // The shell images and the services share this one object, so calls made through either are
    // recorded together and a fault set here reaches both.
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    auto shell = platform::make_linux_shell_images(faulty);
    Services s = testing::base_services();
    s.shell_images = shell.get();
    s.files = faulty.get();
    // One raster and one vector picture go through the same three rounds: no fault, open refused,
    // and stat failing.
    for (const char* name : {"a.png", "a.svg"}) {
        const std::string path = (dir / name).string();
        // Clears the recorded calls and any fault left by the previous name, whose last round made
        // every stat fail.
        faulty->reset();
        auto thumb = image::shell_thumbnail(s, path);
        ASSERT_TRUE(thumb.ok()) << name << ": " << thumb.error().display();
        EXPECT_EQ(thumb->width, 1024u) << name;
        const auto calls = faulty->calls();
        // A recorded call is its name, a space and the path. Finding this one shows that the file
        // was opened through the given file system and not around it.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "open " + path), calls.end()) << name;
        faulty->reset();
        faulty->fail_every("open", EACCES);
        EXPECT_FALSE(image::shell_thumbnail(s, path).ok()) << name;
        EXPECT_TRUE(image::shell_icon(s, path).ok()) << name;
        // Lifts the open fault, so the failure below comes from stat alone.
        faulty->reset();
        faulty->fail_every("stat", ENOENT);
        EXPECT_FALSE(image::shell_icon(s, path).ok()) << name << ": the file system says it is not there";
    }
    fs::remove_all(dir);
}

// A file no decoder knows (a video, an archive) is refused from its head: a
// large one was read whole into memory first, only to fail the decode.
TEST(LinuxShellImages, AFileNoDecoderKnowsIsRefusedFromItsHead) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vl-thumb-big-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path big = dir / "big.bin";
    std::ofstream(big) << "not an image";
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    fs::resize_file(big, std::uintmax_t{64} << 20);  // sparse: nothing written but its head
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    auto shell = platform::make_linux_shell_images(faulty);
    Services s = testing::base_services();
    s.shell_images = shell.get();
    s.files = faulty.get();
    EXPECT_EQ(image::shell_thumbnail(s, big.string()).error().code, platform::WTS_E_FAILEDEXTRACTION);
    const auto calls = faulty->calls();
    // rfind with position 0 matches only at the start, so this counts the calls whose name begins
    // with "read". More than two would mean reading on after the head.
    EXPECT_LE(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("read", 0) == 0; }), 2)
        << calls.size() << " calls";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellora::system_api

