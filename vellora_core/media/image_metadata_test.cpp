/*
 * Builds small image files in a temporary directory, some byte by byte and some with the encoder
 * libraries, and checks what size, orientation, layout, pixels or error the media functions make
 * of them. The file tests share one fixture: its writers put bytes on disk and return the path,
 * which the test hands to image_metadata, open_image or decode_image_file, or opens itself for
 * header_size. The last test needs no files and compares plain metadata objects.
 */
#include "vellora_core/media/image_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "libs/codec/value.h"
#include "platform/file_system.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/media/image_header.h"
#include "vellora_core/media/image_open.h"

namespace vellora::core::media {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each test, so dir_ and the files in it are not shared
// between tests. The helpers that write files need dir_ and so work only after SetUp.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the test name keeps tests within one
        // process apart.
        dir_ = fs::temp_directory_path() / ("vl_media_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // Runs after a failed ASSERT in the test body too, so the files do not pile up.
    void TearDown() override { fs::remove_all(dir_); }

    // A name used twice in a test replaces the earlier file, which the loops over bad.jpg and
    // crafted.bin count on.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string p = (dir_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed out.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string png(const std::string& name, unsigned w, unsigned h, std::uint32_t format) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        img.width = w;
        img.height = h;
        img.format = format;
        // PNG_IMAGE_SIZE works from width, height and format, so those are set first. A 17 x 9
        // grey image takes 153 bytes.
        std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img), 0x80);
        std::string p = (dir_ / name).string();
        // The row stride of 0 tells libpng that the rows are packed without padding.
        EXPECT_TRUE(png_image_write_to_file(&img, p.c_str(), 0, px.data(), 0, nullptr));
        return p;
    }
    // The braces build a string of exactly two characters, so zero bytes survive: be16(6) is 00
    // 06, where a C string would end at once.
    static std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
    // A JPEG with an APP1 EXIF block whose IFD0 holds Orientation (big-endian TIFF).
    std::string jpeg(const std::string& name, int w, int h, std::optional<unsigned> orientation) {
        tjhandle t = tjInitCompress();
        std::vector<std::uint8_t> px(std::size_t(w) * h * 3, 0x40);
        // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why
        // tjFree releases it once the bytes are copied into body.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0), 0);
        std::string body(reinterpret_cast<char*>(out), size);
        tjFree(out);
        tjDestroy(t);
        if (orientation) {
            // Eight header bytes give the directory offset 8, then come one entry and a zero link
            // to the next directory, 26 bytes in total. The entry is tag 0x0112, type 3 (SHORT),
            // count 1. A SHORT fills the first two of the four value bytes, so be16(0) pads the
            // rest.
            std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + be16(1) + be16(0x0112) + be16(3) +
                               std::string("\0\0\0\x01", 4) + be16(*orientation) + be16(0) + std::string(4, '\0');
            std::string app1 = std::string("Exif\0\0", 6) + tiff;
            // The segment length counts its own two bytes: 6 for the Exif mark, 26 for the TIFF
            // block and 2 make 34. Position 2 is right behind the start-of-image marker FF D8.
            body.insert(2, "\xFF\xE1" + be16(unsigned(app1.size() + 2)) + app1);
        }
        return write(name, body);
    }
    std::string webp(const std::string& name, int w, int h) {
        // Every pixel is opaque white, yet the header test expects Rgba8, so that layout does not
        // depend on transparent pixels being present.
        std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0xFF);
        std::uint8_t* out = nullptr;
        std::size_t n = WebPEncodeRGBA(px.data(), w, h, w * 4, 75, &out);
        std::string body(reinterpret_cast<char*>(out), n);
        WebPFree(out);
        return write(name, body);
    }
    static std::string gif_bytes(unsigned w, unsigned h) {
        std::string g = "GIF89a";
        // GIF stores sizes low byte first, and the size is written twice: here for the screen and
        // again in the image descriptor further down. Both must agree for the file to describe one
        // w x h picture.
        g += char(w & 0xFF); g += char(w >> 8); g += char(h & 0xFF); g += char(h >> 8);
        g += std::string("\x80\0\0", 3) + std::string("\0\0\0\xFF\xFF\xFF", 6);  // 2-colour table
        g += std::string("\x2C\0\0\0\0", 5) + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) + '\0';
        g += std::string("\x02\x02\x44\x01\0;", 6);
        return g;
    }
    static std::string psd_header(std::uint32_t w, std::uint32_t h) {
        auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        // Photoshop headers hold the height before the width, so h comes first here. The fixed
        // header is 26 bytes; the 12 zero bytes behind it are the lengths of three empty sections.
        return "8BPS" + std::string("\0\x01", 2) + std::string(6, '\0') + std::string("\0\x03", 2) + be32(h) + be32(w) +
               std::string("\0\x08\0\x03", 4) + std::string(12, '\0');
    }

    // Gives nullopt when the file cannot be opened. The caller below dereferences the result at
    // once, so it must name a file already written in the same test.
    static std::optional<std::string> read_file(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        if (!f) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    fs::path dir_;
};

// Spells out the pair type so the result compares directly with the optional in ImageMetadata. An
// empty optional then just compares unequal and is not dereferenced.
std::pair<std::uint64_t, std::uint64_t> dims(std::uint64_t w, std::uint64_t h) { return {w, h}; }

TEST_F(ImageFiles, HeaderRoutesGiveSizeLayoutAndOrientation) {
    auto grey = image_metadata(png("grey.png", 17, 9, PNG_FORMAT_GRAY));
    ASSERT_TRUE(grey.ok()) << grey.error().message();
    EXPECT_EQ(grey->dimensions, dims(17, 9));
    EXPECT_EQ(grey->color_type, ColorType::Rgba8);  // every PNG counts as having alpha

    auto j6 = image_metadata(jpeg("turned.jpg", 40, 30, 6));
    ASSERT_TRUE(j6.ok()) << j6.error().message();
    EXPECT_EQ(j6->dimensions, dims(40, 30));  // stored size; the caller swaps
    EXPECT_EQ(j6->orientation, 6u);
    EXPECT_EQ(j6->color_type, ColorType::Rgb8);
    // 0 and 9 are the nearest values outside the EXIF range of 1 to 8, and both must read as no
    // orientation.
    for (unsigned bad : {0u, 9u}) EXPECT_EQ(image_metadata(jpeg("bad.jpg", 8, 8, bad))->orientation, std::nullopt);
    EXPECT_EQ(image_metadata(jpeg("plain.jpg", 8, 8, std::nullopt))->orientation, std::nullopt);
    // Fill bytes before the EXIF block, and many segments before it.
    std::string turned = *read_file(dir_ / "turned.jpg");
    // The bytes become FF D8 FF FF FF FF E1: JPEG lets extra FF bytes stand before a marker code,
    // so the reader has to skip the run to find the E1 segment.
    EXPECT_EQ(image_metadata(write("fill.jpg", turned.substr(0, 2) + "\xFF\xFF\xFF" + turned.substr(2)))->orientation, 6u);
    std::string many = turned.substr(0, 2);
    // One APP2 segment of six bytes: the marker, the length 4 (itself plus two data bytes) and
    // "ab". The literal is split because \x04ab would be read as one long hex escape. Seventy of
    // them put 420 bytes before the EXIF block.
    for (int i = 0; i < 70; ++i) many += std::string("\xFF\xE2\0\x04" "ab", 6);
    EXPECT_EQ(image_metadata(write("many.jpg", many + turned.substr(2)))->orientation, 6u);

    auto gif = image_metadata(write("a.gif", gif_bytes(5, 3)));
    ASSERT_TRUE(gif.ok());
    EXPECT_EQ(gif->dimensions, dims(5, 3));
    EXPECT_EQ(gif->color_type, ColorType::Rgba8);

    auto wp = image_metadata(webp("a.webp", 21, 13));
    ASSERT_TRUE(wp.ok());
    EXPECT_EQ(wp->dimensions, dims(21, 13));
    EXPECT_EQ(wp->color_type, ColorType::Rgba8);

    // No readers are passed and the extension is in capitals, so the size must come from the
    // header alone. The layout stays empty on this route.
    auto psd = image_metadata(write("doc.PSD", psd_header(4000, 3000)));
    ASSERT_TRUE(psd.ok());
    EXPECT_EQ(psd->dimensions, dims(4000, 3000));
    EXPECT_EQ(psd->color_type, std::nullopt);

    auto svg = image_metadata(write("d.svg", "<svg width='64' height='32'/>"));
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg->dimensions, dims(64, 32));
    // Text without an svg element yields 300 x 150, the size browsers give an embedded picture
    // that has none. A real svg root with neither width, height nor viewBox yields no size, as the
    // next case shows.
    EXPECT_EQ(image_metadata(write("junk.svg", "junk"))->dimensions, dims(300, 150));
    auto unsized = image_metadata(write("unsized.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect width='5' height='5'/></svg>"));
    ASSERT_TRUE(unsized.ok());
    EXPECT_EQ(unsized->dimensions, std::nullopt);
}

// Runs four formats through a file system that can be told to fail, to prove that the metadata
// routes do not open the file behind its back.
TEST_F(ImageFiles, TheReadersFileSystemCarriesEveryRead) {
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    auto readers = library_design_readers(faulty);
    const std::string cases[] = {png("p.png", 7, 5, PNG_FORMAT_RGBA), write("d.svg", "<svg width='6' height='4'/>"),
                                 write("doc.psd", psd_header(40, 30)), webp("w.webp", 3, 2)};
    for (const auto& path : cases) {
        faulty->reset();
        // With every open refused, a success would mean the bytes were read some other way. The
        // second half lets the opens through again and looks for the recorded call.
        faulty->fail_every("open", EACCES);
        EXPECT_FALSE(image_metadata(path, readers.get()).ok()) << path;
        faulty->reset();
        auto md = image_metadata(path, readers.get());
        ASSERT_TRUE(md.ok()) << path << ": " << md.error().message();
        EXPECT_TRUE(md->dimensions.has_value()) << path;
        // Calls are recorded as the operation, a space and the path, so the search string has to
        // match in full.
        auto calls = faulty->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "open " + path), calls.end()) << path;
    }
    // open_image_by_mime calls stat before it picks a reader, so a failing stat is enough to end
    // the call.
    faulty->fail_every("stat", EACCES);
    EXPECT_FALSE(open_image(cases[0], "image/png", readers.get()).ok());
}

TEST_F(ImageFiles, DamagedHeaderOnlyFormatsSucceedWithoutSize) {
    log::CaptureSink* sink = nullptr;
    auto cap = std::make_shared<log::CaptureSink>();
    sink = cap.get();
    // The capture sink stands in for the log output while the file is read, so that silence can be
    // checked. The empty list at the end detaches it again.
    log::set_sinks({cap});
    // The file holds the signature and no header behind it. That counts as a success without
    // dimensions, and nothing may be logged about it.
    auto r = image_metadata(write("broken.psd", "8BPS\0"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dimensions, std::nullopt);
    EXPECT_TRUE(sink->records().empty());
    log::set_sinks({});
}

TEST_F(ImageFiles, UnreadableFilesFail) {
    // A damaged PSD succeeds without a size, but a file that cannot be opened must still fail,
    // with the Io kind. The same holds for SVG, whose junk content passes above.
    EXPECT_EQ(image_metadata((dir_ / "missing.psd").string()).error().kind(), ErrorKind::Io);
    EXPECT_EQ(image_metadata((dir_ / "missing.svg").string()).error().kind(), ErrorKind::Io);
    auto text = image_metadata(write("notes.png", "just some text, not an image at all"));
    ASSERT_FALSE(text.ok());
}

TEST_F(ImageFiles, CraftedHeadersGiveErrorsNotAllocations) {
    // Truncations of valid headers, and size fields that point past the file.
    const std::string png_sig = "\x89PNG\r\n\x1A\n";
    // The entries open like a known format, then end early or announce more than is there. FF D8
    // FF E1 FF FF, for instance, promises a JPEG segment of 65535 bytes and stops.
    const std::string cases[] = {
        png_sig, png_sig + std::string("\0\0\0\x0DIHDR\0\0", 10), "\xFF\xD8", "\xFF\xD8\xFF\xE1\xFF\xFF",
        "\xFF\xD8\xFF\xC0\0\x11\x08", "GIF89a\x01", "RIFF\0\0\0\0WEBPVP8 ", "BM\0\0",
        std::string("II*\0\xFF\xFF\xFF\x7F", 8), std::string("MM\0*\0\0\0\x08\xFF\xFF", 10), "8BPS\0\x01",
        std::string("\0\0\1\0\xFF\xFF", 6), "P6\n# c\n", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n",
        std::string("\x76\x2F\x31\x01\x02\0\0\0dataWindow\0box2i\0\xFF\xFF\xFF\x7F", 29),
        std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic\xFF\xFF\xFF\xFFmeta", 32), "DDS \x7C\0\0\0",
    };
    for (const auto& bytes : cases) {
        std::string p = write("crafted.bin", bytes);
        int fd = ::open(p.c_str(), O_RDONLY);
        // header_size gets a descriptor and no name, and it is called directly, so neither an
        // extension nor the full decode in image_metadata can stand in for the header reader.
        EXPECT_FALSE(header_size(ByteSource(fd, *platform::linux_file_system())).ok()) << testing::PrintToString(bytes);
        ::close(fd);
    }
    // A PNG whose header claims 100000 x 100000: the header is read, nothing decoded.
    std::string huge = png_sig + std::string("\0\0\0\x0DIHDR\0\x01\x86\xA0\0\x01\x86\xA0\x08\x06\0\0\0", 21);
    // The bytes 00 01 86 A0 are 100000. At four bytes a pixel, a decode would take 40,000,000,000
    // bytes, so the size has to come from the header.
    auto md = image_metadata(write("huge.png", huge));
    ASSERT_TRUE(md.ok());
    EXPECT_EQ(md->dimensions, dims(100000, 100000));
    // The same header followed by 64 zero bytes goes to the full decoder, which must return an
    // error for it.
    EXPECT_FALSE(decode_image_file(write("huge2.png", huge + std::string(64, '\0')), *platform::linux_file_system()).ok());
}

TEST_F(ImageFiles, ContentUnlikeItsExtensionGetsNoSizeFromIt) {
    // The extension picks the header reader only when the content is of no
    // kind the decoder knows: a video, a text or a design file named .gif
    // or .bmp has no size of that kind.
    const std::string video = std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + std::string(40, '\x11');
    // The last entry starts with the real BMP signature BM but continues as text, so a match on
    // the first two bytes is not enough to report a size.
    const std::pair<std::string, std::string> cases[] = {
        {"video.gif", video},        {"text.gif", "just some text, not an image at all"},
        {"video.bmp", video},        {"text.bmp", "just some text, not an image at all"},
        {"doc.gif", psd_header(40, 30)}, {"text.ico", "just some text, not an image at all"},
        {"text.dds", "just some text, not an image at all"}, {"text.ff", "just some text, not an image at all"},
        {"signed-text.bmp", "BMhello world, this is plain text"},
    };
    for (const auto& [name, bytes] : cases) {
        auto md = image_metadata(write(name, bytes));
        // Either an error or a success without a size is accepted. The message may dereference the
        // dimensions because GoogleTest evaluates it only when the check fails, and then they are
        // set.
        EXPECT_TRUE(!md.ok() || !md->dimensions) << name << ": " << md->dimensions->first << "x" << md->dimensions->second;
    }
    // The counter-check: a real GIF under its own extension still gets its size.
    EXPECT_EQ(image_metadata(write("real.gif", gif_bytes(5, 3)))->dimensions, dims(5, 3));
}

TEST_F(ImageFiles, HeifSizeIsThePrimaryItemsSize) {
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The size field counts its own four bytes and the four of the type. An ispe body of 12 bytes
    // therefore gives a box size of 20.
    auto box = [&](const std::string& type, const std::string& body) { return be32(std::uint32_t(body.size() + 8)) + type + body; };
    // The four zero bytes are the version and flags, and the size follows as width, then height.
    auto ispe = [&](std::uint32_t w, std::uint32_t h) { return box("ispe", std::string(4, '\0') + be32(w) + be32(h)); };
    // A grid image 64x40 (item 2, the primary one) made of 64x64 tiles (item 1).
    auto heif = [&](const std::string& pitm, const std::string& ipma) {
        // The order inside ipco sets the numbers ipma refers to, counted from 1: the 64 x 64 tile
        // size is property 1 and the 64 x 40 picture size property 2. Swapping them would swap the
        // expected results.
        const std::string iprp = box("iprp", box("ipco", ispe(64, 64) + ispe(64, 40)) + ipma);
        return box("ftyp", "heic" + std::string(4, '\0') + "mif1heic") + box("meta", std::string(4, '\0') + pitm + iprp);
    };
    const std::string pitm2 = box("pitm", std::string(4, '\0') + be16(2));
    // Version 1 of this box holds a four-byte item id, version 0 a two-byte one.
    const std::string pitm2_v1 = box("pitm", std::string("\x01\0\0\0", 4) + be32(2));
    // Version 0, one-byte indexes: item 1 has property 1, item 2 property 2.
    const std::string ipma = box("ipma", std::string(4, '\0') + be32(2) + be16(1) + '\x01' + '\x81' + be16(2) + '\x01' + '\x82');
    // Version 1 (four-byte item ids), flag 1 (two-byte indexes).
    const std::string ipma_wide =
        box("ipma", std::string("\x01\0\0\x01", 4) + be32(2) + be32(1) + '\x01' + be16(0x8001) + be32(2) + '\x01' + be16(0x8002));
    // In both ipma forms the top bit marks a property as essential and the rest is its number, so
    // 0x82 and 0x8002 both mean property 2. A reader that took the largest size would pass the
    // last case but fail the first two.
    const std::tuple<std::string, std::string, std::pair<std::uint64_t, std::uint64_t>> cases[] = {
        {"narrow.heic", heif(pitm2, ipma), dims(64, 40)},
        {"wide.heic", heif(pitm2_v1, ipma_wide), dims(64, 40)},
        {"no-primary.heic", heif("", ipma), dims(64, 64)},  // no chain: the largest size
    };
    for (const auto& [name, bytes, want] : cases) {
        auto md = image_metadata(write(name, bytes));
        ASSERT_TRUE(md.ok()) << name << ": " << md.error().message();
        EXPECT_EQ(md->dimensions, want) << name;
    }
}

TEST_F(ImageFiles, TiffExtensionCaseAndRoute) {
    // Minimal little-endian TIFF: width 7, height 5 in IFD0.
    std::string t = std::string("II*\0\x08\0\0\0", 8) + std::string("\x02\0", 2) +
                    std::string("\0\x01\x03\0\x01\0\0\0\x07\0\0\0", 12) + std::string("\x01\x01\x03\0\x01\0\0\0\x05\0\0\0", 12) +
                    std::string(4, '\0');
    // The first entry is tag 256 (width), type 3 (SHORT), count 1, value 7, low byte first; tag
    // 257 holds the height 5. The same bytes must give the same size under .TIF and .tiff.
    EXPECT_EQ(image_metadata(write("a.TIF", t))->dimensions, dims(7, 5));
    auto r2 = image_metadata(write("a.tiff", t));
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->dimensions, dims(7, 5));
    EXPECT_EQ(r2->color_type, std::nullopt);
}

// The big form's header: 8-byte offsets, an 8-byte entry count and 20-byte
// entries whose value may be an 8-byte LONG8, in either byte order.
TEST_F(ImageFiles, BigTiffHeaderSize) {
    // Writes v in n bytes in the chosen order: 640 in two bytes is 80 02 when le is true and 02 80
    // when it is false.
    auto num = [](std::uint64_t v, int n, bool le) {
        std::string out(std::size_t(n), '\0');
        for (int i = 0; i < n; ++i) out[std::size_t(le ? i : n - 1 - i)] = char((v >> (8 * i)) & 0xFF);
        return out;
    };
    // Width as `wtype` (3 SHORT, 4 LONG, 16 LONG8), height as `htype`, the
    // directory after a gap, so that its offset is read and not assumed.
    auto big = [&](bool le, int wtype, std::uint64_t wv, int htype, std::uint64_t hv) {
        // The header takes 4 + 2 + 2 + 8 = 16 bytes, and the 24 filler bytes bring it to 40, the
        // offset it names. The count of three entries starts there.
        std::string t = (le ? std::string("II+\0", 4) : std::string("MM\0+", 4)) + num(8, 2, le) + num(0, 2, le) +
                        num(40, 8, le) + std::string(24, 'x') + num(3, 8, le);
        auto entry = [&](int tag, int type, std::uint64_t v) {
            // The value sits at the front of its eight-byte field in either byte order, with zeros
            // behind it. A big-endian SHORT of 9 is 00 09 and then six zeros, not a nine in the
            // last byte.
            const int n = type == 3 ? 2 : type == 4 ? 4 : 8;
            return num(std::uint64_t(tag), 2, le) + num(std::uint64_t(type), 2, le) + num(1, 8, le) + num(v, n, le) +
                   std::string(std::size_t(8 - n), '\0');
        };
        return t + entry(256, wtype, wv) + entry(257, htype, hv) + entry(262, 3, 2) + num(0, 8, le);
    };
    // 70000 does not fit in 16 bits and 5000000000 does not fit in 32, so a reader that cuts LONG
    // or LONG8 values short gives a wrong width here.
    const struct {
        const char* name;
        std::string bytes;
        std::pair<std::uint64_t, std::uint64_t> want;
    } cases[] = {
        {"le short long8.tif", big(true, 3, 640, 16, 400), dims(640, 400)},
        {"be long short.tif", big(false, 4, 70000, 3, 9), dims(70000, 9)},
        {"be long8 long8.tif", big(false, 16, 5000000000ull, 16, 3), dims(5000000000ull, 3)},
        {"le long long.tiff", big(true, 4, 12, 4, 34), dims(12, 34)},
    };
    for (const auto& c : cases) {
        auto md = image_metadata(write(c.name, c.bytes));
        ASSERT_TRUE(md.ok()) << c.name << ": " << md.error().message();
        EXPECT_EQ(md->dimensions, c.want) << c.name;
    }
}

TEST_F(ImageFiles, OpenImageByMime) {
    std::string empty = write("empty.png", "");
    // The size check comes before the choice by MIME type, so an empty file gives the same message
    // for all three, even for SVG, which is otherwise refused as unsupported.
    for (std::string_view mime : {"image/png", "image/svg+xml", "image/jpeg"}) {
        auto r = open_image(empty, mime);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Invalid image file: 'PATH: " + empty + "'");
    }
    std::string doc = write("x.svg", "<svg/>");
    EXPECT_NE(open_image(doc, "image/svg+xml").error().message().find("SVG"), std::string::npos);
    std::string pdf = write("a.pdf", "%PDF-1.4");
    // No readers are passed, yet the message is about the format: the extension is checked before
    // the readers are.
    EXPECT_EQ(open_image(pdf, "application/pdf").error().message(),
              "Invalid image file: 'The file is in PDF format, not AI'");

    auto j = open_image(jpeg("p.jpg", 12, 10, std::nullopt), "IMAGE/JPEG");  // not matched: generic path
    ASSERT_TRUE(j.ok()) << j.error().message();
    EXPECT_EQ(j->width, 12u);
    auto p = open_image(png("q.png", 6, 4, PNG_FORMAT_RGBA), "image/png");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->pixels.size(), 6u * 4 * 4);
    // A PNG named as JPEG: the JPEG readers fail, the magic bytes decide.
    auto swapped = open_image(png("r.jpg", 3, 2, PNG_FORMAT_RGB), "image/jpeg");
    ASSERT_TRUE(swapped.ok()) << swapped.error().message();
    EXPECT_EQ(swapped->height, 2u);
    // Fewer than 20 bytes that no decoder reads: an I/O error.
    EXPECT_EQ(decode_image_file(write("short.bin", "tiny"), *platform::linux_file_system()).error().kind(), ErrorKind::Io);
}

TEST(EntryArea, ComparesStoredPixelArea) {
    // A null argument leaves the key out altogether, so md(nullptr, nullptr) is an object with
    // neither side.
    auto md = [](codec::Value w, codec::Value h) {
        codec::Value o = codec::Value::object();
        if (!w.is_null()) o.push("image_width", w);
        if (!h.is_null()) o.push("image_height", h);
        return o;
    };
    EXPECT_TRUE(entry_area_less(md(10, 10), md(20, 10)));
    EXPECT_FALSE(entry_area_less(md(nullptr, nullptr), md(nullptr, nullptr)));
    // One missing side makes the area 100 x 0 = 0, which equals the other area and is therefore
    // not less.
    EXPECT_FALSE(entry_area_less(md(100, nullptr), md(nullptr, nullptr)));
    EXPECT_FALSE(entry_area_less(md(1.5, 10), md(nullptr, nullptr)));
    EXPECT_TRUE(entry_area_less(md(std::uint64_t(1) << 40, 10), md(1, 1)));  // beyond i32 counts as 0
}

}  // namespace
}  // namespace vellora::core::media
