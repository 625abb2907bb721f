// Media readers: time per call and peak memory on each reader's largest
// fixture and on a crafted header that declares a huge size, side by side;
// and palette extraction per 480 x 360 thumbnail against one plain pass over
// the same pixels. Peak memory is measured in a forked child per case.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/process_peak.h"
#include "libs/media/colors/palette.h"
#include "libs/media/images/adobe.h"
#include "libs/media/images/decode.h"
#include "libs/media/images/indesign.h"
#include "libs/media/images/load.h"
#include "libs/media/images/psd.h"
#include "libs/media/images/webp.h"
#include "libs/media/images/xmp.h"
#include "libs/media/testing/fixtures.h"

using namespace vellora::media;
using namespace vellora::media::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Resident peak of this process in KiB (VmHWM), after `reset_peak` the
// current resident size.
using vellora::bench::peak_kib;
// The second field of statm counts resident pages, so the result is pages times the page size in
// KiB: 250 pages of 4096 bytes give 1000. A file that cannot be opened or parsed gives 0.
long rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
// Writing "5" makes the kernel lower VmHWM to the current resident size. If the file cannot be
// opened, the old peak stays in force.
void reset_peak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}

// Crosses the pipe in `measure` as raw bytes, so it must stay trivially copyable: no strings,
// vectors or pointers.
struct Figures {
    double us = 0;      // median time per call
    double min_us = 0;  // fastest call: the figure least disturbed by a loaded machine
    long peak_kib = 0;  // peak resident memory added by the calls
};

// Runs `call` in a forked child and gets the figures back through a pipe. Whatever `call` writes
// to memory stays in the child, and the parent's heap does not grow between cases. `runs` must be
// at least 1. A failed pipe or a child that dies early yields all zeros.
Figures measure(const std::function<void()>& call, int runs) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reset_peak();
        // The child inherits the parent's resident pages, fixtures included. Taking the base after
        // the reset lets the later subtraction leave only what the calls added.
        long base = rss_kib();
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            auto a = Clock::now();
            call();
            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
        std::sort(t.begin(), t.end());
        // With 10 runs the median is element 5, the sixth fastest. The peak is clamped at 0
        // because the two sizes come from different proc files and may differ slightly.
        Figures f{t[t.size() / 2], t.front(), std::max(0L, peak_kib() - base)};
        if (write(fds[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(1);
        // _exit skips static destructors and the flushing of stdio buffers copied from the parent,
        // which could otherwise print the same text twice.
        _exit(0);
    }
    // The parent has to drop its own write end first. Otherwise the read below would wait forever
    // if the child died without writing, since the pipe would never reach its end.
    close(fds[1]);
    Figures f;
    if (read(fds[0], &f, sizeof f) != ssize_t(sizeof f)) f = {};
    close(fds[0]);
    // Reaps the child, so no zombie is left behind by each case.
    waitpid(pid, nullptr, 0);
    return f;
}

// Crafted headers declare 8000 x 8000 pixels (inside the decode budget) over
// a few bytes of data: they show whether a reader allocates for pixels the
// file cannot hold.
constexpr std::uint32_t kHuge = 8000;

// Overwrites four bytes in place, high byte first: 8000 becomes 00 00 1F 40. There is no bounds
// check, so `at + 4` must lie within the buffer; the same holds for the little-endian writers,
// with their own widths.
void be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}
// Stores the low 16 bits only, low byte first: 8000 becomes 40 1F.
void le16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void le32(Bytes& b, std::size_t at, std::uint32_t v) {
    le16(b, at, v);
    le16(b, at + 2, v >> 16);
}
// Bitwise CRC-32 as PNG uses it, least significant bit first. `0u - (c & 1)` is all ones or all
// zeros, so the polynomial is applied only when the bit shifted out is 1.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

Bytes crafted_png() {
    Bytes b = png(8, 8, pattern_rgba(8, 8));
    // Offset 16 is past the 8-byte signature, the 4-byte chunk length and the 4-byte chunk type.
    be32(b, 16, kHuge);  // IHDR width, height
    be32(b, 20, kHuge);
    // The chunk's CRC covers its type and 13 data bytes, 17 bytes from offset 12, and is stored
    // right after them at 29. With a stale CRC a reader could reject the file before it ever acts
    // on the size.
    be32(b, 29, crc32(&b[12], 17));
    return b;
}

Bytes crafted_jpeg() {
    Bytes j = jpeg(8, 8, pattern_rgba(8, 8));
    // Looks for the first FF C0, the baseline frame header. The bound keeps the size bytes up to
    // `i + 8` inside the file; if the marker is not found, the picture is returned unchanged.
    for (std::size_t i = 0; i + 8 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xC0) {
            // Two length bytes and one precision byte follow the marker, then height and width,
            // high byte first: 1F 40 for each.
            j[i + 5] = kHuge >> 8; j[i + 6] = kHuge & 0xFF; j[i + 7] = kHuge >> 8; j[i + 8] = kHuge & 0xFF;
            break;
        }
    return j;
}

Bytes crafted_webp() {
    Bytes b = to_bytes("RIFF");
    Bytes chunk = to_bytes("WEBPVP8X");
    // VP8X stores each dimension minus one in 24 bits, so 8000 is written as 7999, the bytes 3F 1F
    // 00.
    const std::uint32_t m = kHuge - 1;
    chunk.insert(chunk.end(), {10, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(m), std::uint8_t(m >> 8), 0, std::uint8_t(m),
                               std::uint8_t(m >> 8), 0});
    // The RIFF size is 22 here: 8 bytes of names, 4 of chunk length and 10 of payload. One byte is
    // enough to hold it, and no image chunk follows.
    b.insert(b.end(), {std::uint8_t(chunk.size()), 0, 0, 0});
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

Bytes crafted_gif() {
    Bytes b = to_bytes("GIF89a");
    b.insert(b.end(), {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // screen, 2-colour table
    le16(b, 6, kHuge);
    le16(b, 8, kHuge);
    b.insert(b.end(), {',', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});  // frame, LZW code size, no data
    // Counted from the end, the last byte is the code size and the one before it the frame flags.
    // The height therefore starts 4 bytes back and the width 6.
    le16(b, b.size() - 6, kHuge);
    le16(b, b.size() - 4, kHuge);
    return b;
}

Bytes crafted_bmp() {
    Bytes b(54, 0);
    b[0] = 'B'; b[1] = 'M';
    // The pixel offset is 54, the 14-byte file header plus the 40-byte info header. That is also
    // the end of the file, so no pixel is present.
    b[10] = 54; b[14] = 40;
    le32(b, 18, kHuge);
    le32(b, 22, kHuge);
    b[26] = 1; b[28] = 24;
    return b;
}

Bytes crafted_tga() {
    Bytes b(18, 0);
    // Type 2 is uncompressed true colour. At 24 bits a pixel, the 64 bytes appended below hold
    // just 21 whole pixels.
    b[2] = 2;
    le16(b, 12, kHuge);
    le16(b, 14, kHuge);
    b[16] = 24;
    b.insert(b.end(), 64, 0);
    return b;
}

// The TIFF of `convert` with its width and length tags set to kHuge.
Bytes crafted_tiff(Bytes t) {
    // Only little-endian files are patched. Others come back unchanged, as does an empty buffer;
    // the offsets inside are followed without checks, so the input must be well formed.
    if (t.size() < 8 || t[0] != 'I') return t;
    auto rd16 = [&](std::size_t at) { return std::uint32_t(t[at] | t[at + 1] << 8); };
    std::size_t ifd = std::size_t(t[4] | t[5] << 8 | t[6] << 16 | std::uint32_t(t[7]) << 24);
    const std::uint32_t n = rd16(ifd);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Entries of 12 bytes follow a 2-byte count. With the directory at 8, the first entry
        // starts at 10 and its value at 18.
        std::size_t e = ifd + 2 + 12 * i;
        std::uint32_t tag = rd16(e), type = rd16(e + 2);
        if (tag == 256 || tag == 257) {
            // Type 3 is a 16-bit value held in the first half of the value field; the other case
            // fills all four bytes.
            if (type == 3) le16(t, e + 8, kHuge);
            else le32(t, e + 8, kHuge);
        }
    }
    return t;
}

// One 32-bit icon whose bitmap header declares kHuge x kHuge.
Bytes crafted_ico() {
    Bytes b = {0, 0, 1, 0, 1, 0};
    Bytes entry(16, 0);
    entry[4] = 1;
    entry[6] = 32;
    le32(entry, 8, 40 + 64);
    // The bitmap starts at 22, after the 6-byte file header and one 16-byte entry.
    le32(entry, 12, 22);
    b.insert(b.end(), entry.begin(), entry.end());
    Bytes dib(40, 0);
    le32(dib, 0, 40);
    le32(dib, 4, kHuge);
    // An icon's bitmap height counts the colour rows and the mask rows together, so 16000 declares
    // 8000 rows of picture.
    le32(dib, 8, 2 * kHuge);
    dib[12] = 1;
    dib[14] = 32;
    b.insert(b.end(), dib.begin(), dib.end());
    b.insert(b.end(), 64, 0);
    return b;
}

// The OpenEXR fixture with its data window widened to kHuge x kHuge.
Bytes crafted_exr(Bytes e) {
    const std::string key = "dataWindow";
    // The bound keeps the name, its terminator, the type, the size and the 16-byte box inside the
    // buffer for each position tried.
    for (std::size_t i = 0; i + key.size() + 7 + 4 + 16 <= e.size(); ++i) {
        if (std::equal(key.begin(), key.end(), e.begin() + std::ptrdiff_t(i)) && e[i + key.size()] == 0) {
            const std::size_t box = i + key.size() + 1 + 6 + 4;  // "box2i\0", then the size
            // The box holds the two minimums, then the two maximums, which are inclusive: 7999
            // gives 8000 columns when the minimum is 0.
            le32(e, box + 8, kHuge - 1);
            le32(e, box + 12, kHuge - 1);
            break;
        }
    }
    return e;
}

Bytes crafted_psd() {
    Psd p;
    p.width = kHuge;
    p.height = kHuge;
    p.resources.push_back({1036, "", psd_thumbnail_resource(0, 2, 1, 6, Bytes{1, 2, 3, 4, 5, 6})});
    // 64 bytes of channel data stand against a canvas of 64 million pixels.
    p.planar = Bytes(64, 0);
    return psd_file(p);
}

}  // namespace

int main() {
    // Line buffering shows each row as soon as it is measured, even when the output goes to a pipe
    // or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::uint32_t W = 1920, H = 1080;
    const Bytes px = pattern_rgba(W, H);

    // Palette per 480 x 360 thumbnail against one plain pass over its pixels.
    const Bytes thumb_px = pattern_rgba(480, 360);
    const Bytes thumb = images::webp::encode_webp(thumb_px, 480, 360, 75).value();
    auto palette = measure([&] { (void)colors::make_color_palette(thumb, "image/webp", 10); }, 200);
    auto decode_only = measure([&] { (void)images::webp::decode_webp_rgba(thumb); }, 200);
    // The volatile write keeps the compiler from dropping the summing loop as unused work.
    volatile std::uint64_t sink = 0;
    auto plain = measure([&] {
        std::uint64_t s = 0;
        for (std::uint8_t b : thumb_px) s += b;
        sink = s;
    }, 200);
    std::printf("palette per 480x360 WebP thumbnail: median %.0f us, fastest %.0f us (decode alone %.0f / %.0f us, "
                "plain pass %.0f / %.0f us; target < 5000 us)\n\n",
                palette.us, palette.min_us, decode_only.us, decode_only.min_us, plain.us, plain.min_us);

    std::string ps_big = "%!PS-Adobe-3.0 EPSF-3.0\n";
    {
        Bytes data(std::size_t(256) * 256 * 3);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
        ps_big += ai7_block(256, 256, 24, data);
    }
    InDesign d;
    d.packet = xmp_packet_for_jpeg(1024, 768);
    // The first master page's page count points far past the file.
    Bytes indd_crafted = indesign(d);
    le32(indd_crafted, 280, 4000000);
    // One line of the table. An empty `fixture` makes the print loop skip the row, whatever
    // `crafted` holds.
    struct Row {
        std::string reader;
        Bytes fixture;
        Bytes crafted;
        std::function<ImageResult(std::span<const std::uint8_t>)> read;
    };
    // The returned reader keeps the pointer, not a copy of the text, so `type` must outlive the
    // row; the callers pass literals.
    auto by_type = [](const char* type) {
        return [type](std::span<const std::uint8_t> b) { return images::open_image("", type, b); };
    };
    // The order matters: the code below fills rows 7 to 15 by index, so a row inserted before them
    // must shift those numbers too.
    std::vector<Row> rows = {
        {"png (1920x1080)", png(W, H, px), crafted_png(), by_type("image/png")},
        {"jpeg (1920x1080)", jpeg(W, H, px), crafted_jpeg(), by_type("image/jpeg")},
        {"webp (1920x1080)", webp(W, H, px, false), crafted_webp(), [](auto b) { return images::webp::load_webp(b); }},
        {"psd (1920x1080 RLE)", [&] {
             Psd p;
             p.width = W;
             p.height = H;
             p.compression = 1;
             p.planar = Bytes(std::size_t(W) * H * 3, 0x42);
             return psd_file(p);
         }(), crafted_psd(), [](auto b) { return images::psd::decode_psd(b); }},
        {"eps ai7 (256x256)", eps(ps_big),
         eps("%!PS-Adobe-3.0 EPSF-3.0\n%AI7_Thumbnail: 8000 8000 24\n%%BeginData: 6 Hex Bytes\n%FF0000\n"),
         [](auto b) { return images::adobe::read_eps_thumbnail(b); }},
        {"ai (1024x768 preview)", ai_pdf(xmp_packet_for_jpeg(1024, 768), true), ai_pdf(xmp_packet("AAAA")),
         [](auto b) { return images::adobe::read_ai_thumbnail(b); }},
        {"indesign (1024x768)", indesign(d), indd_crafted, [](auto b) { return images::indesign::read_indesign_thumbnail(b); }},
        {"bmp (1920x1080)", {}, crafted_bmp(), by_type("image/bmp")},
        {"tga (1920x1080)", {}, crafted_tga(), [](auto b) { return images::decode_as(images::ImageFormat::Tga, b); }},
        {"ppm (1920x1080)", {}, to_bytes("P6\n8000 8000\n255\nabc"), by_type("image/x-portable-pixmap")},
        {"farbfeld (1920x1080)", {}, [] {
             Bytes b = to_bytes("farbfeld12345678");
             be32(b, 8, kHuge);
             // 8000 x 4000 pixels at 8 bytes are 256,000,000 bytes, the same as 8000 x 8000 at 4.
             be32(b, 12, kHuge / 2);  // 8 bytes a pixel: half the rows stay inside the budget
             return b;
         }(), by_type("image/x-whatever")},
        {"hdr (1920x1080)", {}, [] {
             Bytes b = to_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 6000 +X 6000\n");
             // 24,000 bytes are one uncompressed row of 6000 pixels at 4 bytes each, out of 6000
             // declared rows.
             b.insert(b.end(), 6000 * 4, 0);
             return b;
         }(), by_type("image/vnd.radiance")},
        {"gif (1920x1080)", {}, crafted_gif(), by_type("image/gif")},
        {"tiff (1920x1080)", {}, {}, by_type("image/tiff")},
        {"ico (256x256)", {}, crafted_ico(), by_type("image/x-icon")},
        {"openexr (1920x1080)", {}, {}, by_type("image/x-exr")},
        {"xmp (1024x768 jpeg)", to_bytes(xmp_packet_for_jpeg(1024, 768)), to_bytes(xmp_packet(base64(crafted_jpeg()))),
         [](auto b) { return images::xmp::read_xmp_thumbnail(b); }},
    };
    if (have_convert()) {
        const char* ext[] = {"bmp", "tga", "ppm", "ff", "hdr", "gif", "tiff"};
        // The extensions follow the order of rows 7 to 13. Without the converter these rows and
        // the icon row keep empty fixtures and are not printed.
        for (std::size_t i = 0; i < std::size(ext); ++i) rows[7 + i].fixture = convert(W, H, px, ext[i]);
        // Has to follow the loop, because the crafted TIFF is a patched copy of the fixture just
        // converted.
        rows[13].crafted = crafted_tiff(rows[13].fixture);
        rows[14].fixture = convert(256, 256, pattern_rgba(256, 256), "ico");
    }
    {
        std::vector<float> fpx(std::size_t(W) * H * 4, 0.5f);
        rows[15].fixture = exr(W, H, fpx);
        rows[15].crafted = crafted_exr(rows[15].fixture);
    }
    std::printf("%-24s %12s %12s   %12s %12s  %s\n", "reader", "fixture us", "fixture KiB", "crafted us", "crafted KiB",
                "crafted peak <= fixture peak");
    for (const auto& r : rows) {
        if (r.fixture.empty()) continue;
        // Each column gets a child of its own, so the fixture's peak cannot hide or raise the
        // crafted file's. Results are discarded, so a refusal is timed just like a successful
        // read.
        auto f = measure([&] { (void)r.read(r.fixture); }, 10);
        auto c = measure([&] { (void)r.read(r.crafted); }, 10);
        std::printf("%-24s %12.0f %12ld   %12.0f %12ld  %s\n", r.reader.c_str(), f.us, f.peak_kib, c.us, c.peak_kib,
                    c.peak_kib <= f.peak_kib ? "yes" : "NO");
    }
    // The exit status is always 0; a "NO" in the table does not change it.
    return int(sink & 0);
}
