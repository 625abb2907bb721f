// Media readers: time per call and peak memory on each reader's largest
// fixture and on a crafted header that declares a huge size, side by side;
// and palette extraction per 480 x 360 thumbnail against one plain pass over
// the same pixels. Peak memory is measured in a forked child per case.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libs/media/colors/palette.h"
#include "libs/media/images/adobe.h"
#include "libs/media/images/indesign.h"
#include "libs/media/images/psd.h"
#include "libs/media/images/util.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"

using namespace vellora::media;
using namespace vellora::media::testing;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Figures {
    double us = 0;      // median time per call
    long peak_kib = 0;  // peak resident memory added by the calls
};

Figures measure(const std::function<void()>& call, int runs) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long base = rss_kib();
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            auto a = Clock::now();
            call();
            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
        std::sort(t.begin(), t.end());
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        Figures f{t[t.size() / 2], std::max(0L, ru.ru_maxrss - base)};
        if (write(fds[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    if (read(fds[0], &f, sizeof f) != ssize_t(sizeof f)) f = {};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return f;
}

Bytes crafted_psd() {
    Psd p;
    p.width = 300000;
    p.height = 300000;
    p.resources.push_back({1036, "", psd_thumbnail_resource(0, 2, 1, 6, Bytes{1, 2, 3, 4, 5, 6})});
    p.planar = Bytes(64, 0);
    return psd_file(p);
}

}  // namespace

int main() {
    const std::uint32_t W = 1920, H = 1080;
    const Bytes px = pattern_rgba(W, H);

    // Palette per 480 x 360 thumbnail against one plain pass over its pixels.
    const Bytes thumb_px = pattern_rgba(480, 360);
    const Bytes thumb = images::webp::encode_webp(thumb_px, 480, 360, 75).value();
    auto palette = measure([&] { (void)colors::make_color_palette(thumb, "image/webp", 10); }, 200);
    auto decode_only = measure([&] { (void)images::webp::decode_webp_rgba(thumb); }, 200);
    volatile std::uint64_t sink = 0;
    auto plain = measure([&] {
        std::uint64_t s = 0;
        for (std::uint8_t b : thumb_px) s += b;
        sink = s;
    }, 200);
    std::printf("palette per 480x360 WebP thumbnail: %.0f us (decode alone %.0f us, plain pass %.0f us; target < 5000 us)\n\n",
                palette.us, decode_only.us, plain.us);

    std::string ps_big = "%!PS-Adobe-3.0 EPSF-3.0\n";
    {
        Bytes data(std::size_t(256) * 256 * 3);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
        ps_big += ai7_block(256, 256, 24, data);
    }
    InDesign d;
    d.packet = xmp_packet_for_jpeg(1024, 768);
    InDesign dh = d;
    dh.pages0 = 4000000;  // points far past the file
    struct Row {
        const char* reader;
        Bytes fixture;
        Bytes crafted;
        std::function<ImageResult(std::span<const std::uint8_t>)> read;
    };
    std::vector<Row> rows = {
        {"png (1920x1080)", png(W, H, px), png(1, 1, px), [](auto b) { return images::open_image("", "image/png", b); }},
        {"jpeg (1920x1080)", jpeg(W, H, px), [] {
             Bytes j = jpeg(8, 8, pattern_rgba(8, 8));
             for (std::size_t i = 0; i + 8 < j.size(); ++i)
                 if (j[i] == 0xFF && j[i + 1] == 0xC0) { j[i + 5] = 0xFF; j[i + 6] = 0xFF; j[i + 7] = 0xFF; j[i + 8] = 0xFF; break; }
             return j;
         }(), [](auto b) { return images::open_image("", "image/jpeg", b); }},
        {"webp (1920x1080)", webp(W, H, px, false), [] {
             Bytes b = to_bytes("RIFF");
             Bytes chunk = to_bytes("WEBPVP8X");
             chunk.insert(chunk.end(), {10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x3F, 0, 0xFF, 0x3F, 0});
             b.insert(b.end(), {std::uint8_t(chunk.size()), 0, 0, 0});
             b.insert(b.end(), chunk.begin(), chunk.end());
             return b;
         }(), [](auto b) { return images::webp::load_webp(b); }},
        {"psd (1920x1080 RLE)", [&] {
             Psd p;
             p.width = W;
             p.height = H;
             p.compression = 1;
             p.planar = Bytes(std::size_t(W) * H * 3, 0x42);
             return psd_file(p);
         }(), crafted_psd(), [](auto b) { return images::psd::decode_psd(b); }},
        {"eps ai7 (256x256)", eps(ps_big), eps("%!PS-Adobe-3.0 EPSF-3.0\n%AI7_Thumbnail: 20000 20000 24\n%%BeginData: 6 Hex Bytes\n%FF0000\n"),
         [](auto b) { return images::adobe::read_eps_thumbnail(b); }},
        {"ai (1024x768 preview)", ai_pdf(xmp_packet_for_jpeg(1024, 768), true), ai_pdf(xmp_packet("AAAA")),
         [](auto b) { return images::adobe::read_ai_thumbnail(b); }},
        {"indesign (1024x768)", indesign(d), indesign(dh), [](auto b) { return images::indesign::read_indesign_thumbnail(b); }},
    };
    std::printf("%-24s %14s %14s   %14s %14s\n", "reader", "fixture us", "fixture KiB", "crafted us", "crafted KiB");
    for (const auto& r : rows) {
        auto f = measure([&] { (void)r.read(r.fixture); }, 20);
        auto c = measure([&] { (void)r.read(r.crafted); }, 20);
        std::printf("%-24s %14.0f %14ld   %14.0f %14ld\n", r.reader, f.us, f.peak_kib, c.us, c.peak_kib);
    }
    return int(sink & 0);
}
