// Thumbnail making beside its peers, in one run on the same generated files:
// (a) time per thumbnail, ours in process on one thread against libvips in
// process, the two interleaved per file so load swings hit both, and against
// libffmpegthumbnailer for video; (b) peak memory, one fresh child process
// per thumbnail. Run pinned: taskset -c 6 vl_thumbnail_bench [DIR] [RUNS].
// The files are made once into DIR (default /tmp/vl_thumbnail_bench) with the
// ffmpeg tool and the tests' fixture writers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libffmpegthumbnailer/videothumbnailerc.h>
#include <vips/vips.h>

#include "base/log.h"
#include "bench/process_peak.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"
#include "vellora_core/entry_state/make_thumbnail.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/img/processing.h"
#include "vellora_core/media/av_thumbnail.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/thumbs/store.h"

// The environment of this process: spawn_wait copies and extends it, child_command passes it on as
// it is.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fx = vellora::media::testing;
namespace core = vellora::core;
using Clock = std::chrono::steady_clock;

// The sizes are stated here, not read from the files. They decide the large-image path, the number
// of runs and the memory target, so they must agree with what make_inputs generates.
struct Input {
    std::string name;  // file name under DIR
    std::string mime;
    std::uint32_t width, height;  // of the picture (0 for sound)
    enum Kind { Image, Video, Audio } kind;
};

// The position in this list is the INDEX handed to a `--child` process. Parent and child run the
// same binary, so both see the same order.
const std::vector<Input>& inputs() {
    static const std::vector<Input> all = {
        {"photo24mp.jpg", "image/jpeg", 6000, 4000, Input::Image},
        {"alpha24mp.png", "image/png", 6000, 4000, Input::Image},
        {"scan4000.tif", "image/tiff", 4000, 3000, Input::Image},
        {"anim.webp", "image/webp", 1000, 750, Input::Image},
        {"layers.psd", "image/vnd.adobe.photoshop", 3000, 2000, Input::Image},
        {"huge16k.jpg", "image/jpeg", 16384, 8192, Input::Image},
        {"huge16k.png", "image/png", 16384, 8192, Input::Image},
        {"clip1080p.mp4", "video/mp4", 1920, 1080, Input::Video},
        {"song3min.mp3", "audio/mpeg", 0, 0, Input::Audio},
        {"talk2h.mp3", "audio/mpeg", 0, 0, Input::Audio},
    };
    return all;
}

// Grain over the test pattern, so the pictures compress like photographs.
constexpr const char* kGrain = "noise=alls=12:allf=t";

// std::system answers the wait status, which is 0 only when the shell ran and the command exited
// with 0.
bool run_shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Input comes from /dev/null so that ffmpeg can't wait on the terminal, and -y overwrites without
// asking.
bool ffmpeg(const std::string& args, const fs::path& out) {
    return run_shell("ffmpeg -loglevel error -y " + args + " '" + out.string() + "' </dev/null >/dev/null 2>&1");
}

// Makes what is missing; false when a file could not be made.
bool make_inputs(const fs::path& dir) {
    fs::create_directories(dir);
    // Gathers the results: one failed file is reported and the others are still tried, then main
    // stops on the false answer.
    bool ok = true;
    // Looks at existence alone. After changing a recipe below, delete the old file from DIR, or it
    // goes on being used.
    auto need = [&](const std::string& name) { return !fs::exists(dir / name); };
    auto made = [&](const std::string& name, bool r) {
        if (!r) std::fprintf(stderr, "could not make %s\n", name.c_str());
        ok = ok && r;
    };
    std::printf("making the input files in %s (once)\n", dir.c_str());
    std::fflush(stdout);
    if (need("photo24mp.jpg"))
        made("photo24mp.jpg", ffmpeg("-f lavfi -i testsrc2=size=6000x4000 -frames:v 1 -vf " + std::string(kGrain) +
                                     " -q:v 3",
                                     dir / "photo24mp.jpg"));
    // The mixer scales the opaque alpha by 0.6, to about 153 of 255, so the picture is translucent
    // all over and its alpha can't be dropped as trivial.
    if (need("alpha24mp.png"))
        made("alpha24mp.png", ffmpeg("-f lavfi -i testsrc2=size=6000x4000 -frames:v 1 "
                                     "-vf " + std::string(kGrain) + ",format=rgba,colorchannelmixer=aa=0.6 -pix_fmt rgba",
                                     dir / "alpha24mp.png"));
    if (need("scan4000.tif"))
        made("scan4000.tif", ffmpeg("-f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -vf " + std::string(kGrain) +
                                        " -pix_fmt rgb24 -c:v tiff",
                                    dir / "scan4000.tif"));
    // 16384 x 8192 is exactly 2^27 pixels, which puts both huge files on the threshold tested in
    // main.
    if (need("huge16k.jpg"))
        made("huge16k.jpg", ffmpeg("-f lavfi -i testsrc2=size=16384x8192 -frames:v 1 -q:v 3", dir / "huge16k.jpg"));
    if (need("huge16k.png"))
        made("huge16k.png", ffmpeg("-f lavfi -i testsrc2=size=16384x8192 -frames:v 1 -pix_fmt rgb24",
                                   dir / "huge16k.png"));
    if (need("clip1080p.mp4"))
        made("clip1080p.mp4", ffmpeg("-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440 "
                                     "-t 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast -c:a aac",
                                     dir / "clip1080p.mp4"));
    if (need("song3min.mp3"))
        made("song3min.mp3", ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=180 -c:a libmp3lame "
                                    "-b:a 128k",
                                    dir / "song3min.mp3"));
    if (need("talk2h.mp3"))
        made("talk2h.mp3", ffmpeg("-f lavfi -i sine=frequency=300:sample_rate=44100:duration=7200 -c:a libmp3lame "
                                  "-b:a 64k",
                                  dir / "talk2h.mp3"));
    if (need("anim.webp")) fx::write_file((dir / "anim.webp").string(), fx::webp_animated(1000, 750, 10));
    if (need("layers.psd")) {
        fx::Psd p;
        p.width = 3000;
        p.height = 2000;
        p.compression = 1;
        // One plane after another, 3 x 3000 x 2000 = 18,000,000 bytes.
        p.planar.resize(std::size_t(3) * p.width * p.height);
        // Gives short runs of equal bytes over a slow drift. For i = 21007 the terms are 3001 and
        // 7, their XOR is 3006, and the cast keeps the low byte, 190.
        for (std::size_t i = 0; i < p.planar.size(); ++i) p.planar[i] = std::uint8_t((i / 7) ^ (i / 3001));
        fx::write_file((dir / "layers.psd").string(), fx::psd_file(p));
    }
    if (need("tiny16.png")) fx::write_file((dir / "tiny16.png").string(), fx::png(16, 16, fx::pattern_rgba(16, 16)));
    return ok;
}

// ---- the makers, each one call on one file ----

std::shared_ptr<core::thumbs::ThumbStore> memory_store() {
    // Opened on the first call and shared by the later ones, so in main the cost falls in the
    // warm-up call. Without a store there is nothing to measure, hence the abort.
    static auto store = [] {
        auto s = core::thumbs::ThumbStore::open(*vellora::platform::linux_file_system(), ":memory:");
        if (!s) std::abort();
        return *s;
    }();
    return store;
}

// The last WebP each side made, for the comparison of the two.
std::vector<std::uint8_t> last_ours, last_vips;

// Leaves its WebP in last_ours for compare_thumbnails, as vips_image does in last_vips.
bool ours_image(const Input& in, const std::string& path) {
    static auto readers = core::media::library_design_readers(vellora::platform::linux_file_system());
    // Decided from the listed size, without opening the file.
    const bool large = core::entry_state::make_thumbnail::is_large_image(std::int32_t(in.width), std::int32_t(in.height));
    auto r = core::img::make_thumbnail::image_thumbnail(*memory_store(), "bench", path, in.mime, 1, large, readers.get());
    if (!r) std::fprintf(stderr, "ours failed on %s: %s\n", in.name.c_str(), r.error().message().c_str());
    // Moves just the data out; r still holds a result, so r.ok() below remains true.
    if (r) last_ours = std::move(r->data);
    return r.ok();
}

// Up to the scaled RGBA frame; the encode is timed apart.
std::optional<core::media::DecodedImage> ours_video_frame(const std::string& path) {
    // 480 is the width that vips_image and fft_video ask for as well.
    auto r = core::media::make_video_frame(path, 480, *vellora::platform::linux_file_system());
    if (!r) {
        std::fprintf(stderr, "ours failed on %s: %s\n", path.c_str(), r.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*r);
}

// Covers decoding and encoding in one call, the "ours in all" column of the video table.
bool ours_video(const std::string& path) { return core::media::make_video_thumbnail(path, 480, *vellora::platform::linux_file_system()).ok(); }

bool ours_audio(const std::string& path) {
    auto r = core::media::make_audio_thumbnail(path, *vellora::platform::linux_file_system());
    if (!r) std::fprintf(stderr, "ours failed on %s: %s\n", path.c_str(), r.error().message().c_str());
    return r.ok();
}

// Sets up libvips once per process and remembers a failure, so later calls return false without
// trying again.
bool vips_ready() {
    static const bool ok = [] {
        if (VIPS_INIT("vl_thumbnail_bench") != 0) return false;
        // One worker thread, to match our single-threaded side.
        vips_concurrency_set(1);
        // Turns the operation cache off. With it, a repeated run on the same file could be
        // answered from the cache and the timing would mean nothing.
        vips_cache_set_max(0);
        return true;
    }();
    return ok;
}

bool vips_image(const std::string& path) {
    if (!vips_ready()) return false;
    VipsImage* out = nullptr;
    // VIPS_SIZE_DOWN shrinks but does not enlarge. With no height given the box is 480 x 480, so
    // 6000 x 4000 becomes 480 x 320.
    if (vips_thumbnail(path.c_str(), &out, 480, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
        // libvips appends its messages to one buffer, so it is emptied after a failure.
        vips_error_clear();
        return false;
    }
    void* buf = nullptr;
    size_t len = 0;
    // libvips computes pixels on demand, so much of the decoding and shrinking happens inside this
    // save. Timing the thumbnail call alone would miss it.
    const int rc = vips_webpsave_buffer(out, &buf, &len, "Q", 75, nullptr);
    g_object_unref(out);
    if (rc == 0) last_vips.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    // buf is still null if the save failed, and g_free accepts that.
    g_free(buf);
    if (rc != 0) vips_error_clear();
    return rc == 0;
}

// Makes and destroys its thumbnailer on each call, so that setup is part of the measured time.
bool fft_video(const std::string& path) {
    video_thumbnailer* t = video_thumbnailer_create();
    video_thumbnailer_set_size(t, 480, 0);
    t->seek_percentage = 0;
    // Asks for raw RGB, with no image encoding, which is why main compares it with our time up to
    // the RGBA frame and not with the whole thumbnail.
    t->thumbnail_image_type = Rgb;
    image_data* img = video_thumbnailer_create_image_data();
    const int rc = video_thumbnailer_generate_thumbnail_to_buffer(t, path.c_str(), img);
    video_thumbnailer_destroy_image_data(img);
    video_thumbnailer_destroy(t);
    return rc == 0;
}

// ---- child processes ----

struct ChildRun {
    // Stays false when the pipe, the spawn or the wait fails, or when the child exits with
    // anything but 0.
    bool ok = false;
    double ms = 0;
    // Stays 0 when the child wrote no "peak" line.
    long peak_kib = 0;
};

// Starts the program with the given arguments, reads its output to the end, then reaps it. args[0]
// is the program and is looked up in PATH.
ChildRun spawn_wait(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    // The pointers lead into args, which outlives the spawn. The cast is there for the signature;
    // posix_spawnp does not write to the strings.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken only after env_store is complete: a later push_back could move the
    // strings and leave them dangling.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child's standard output comes back through a pipe: a child of ours
    // writes its own peak there ("peak KIB").
    int fds[2];
    ChildRun out;
    if (::pipe(fds) != 0) return out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries out these actions in the order they are added: its output goes to the
    // pipe, the read end is closed, and its error output is discarded.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Started before the spawn and read after the wait, so ms includes process start and exit.
    const auto t0 = Clock::now();
    // Answers an error number directly, 0 for success, and does not set errno.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string text;
    char buf[256];
    // Runs until end of file, which comes once every write end is closed; that is why the parent
    // closes its own first. Reading before waitpid also keeps a child with much output from
    // blocking on a full pipe. After a failed spawn no child holds the pipe, and the loop ends at
    // once.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fds[0]);
    if (rc != 0) return out;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return out;
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Takes the last "peak ", so earlier output of a command does not matter. 5 is the length of
    // that word with its space: "peak 52340" gives 52340.
    if (auto at = text.rfind("peak "); at != std::string::npos) out.peak_kib = std::atol(text.c_str() + at + 5);
    return out;
}

// Runs a command and answers its peak: this process is fresh and small, so
// the command's own peak is what the kernel reports for it.
int child_command(char** argv) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return 1;
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of the very child it reaps, in KiB on Linux. A maximum of 80000 is
    // printed as "peak 80000", which main shows as 78.1 MiB.
    if (wait4(pid, &status, 0, &ru) != pid) return 1;
    std::printf("peak %ld\n", ru.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Set at the start of main, before anything is spawned. A resolved path works however the program
// was started.
std::string self_path;

// `--child WHO INDEX PATH`: one thumbnail, then exit (0 when made).
int child_work(const std::string& who, std::size_t index, const std::string& path) {
    // Must come before the lookup: an idle child gets a dummy index and path, and should do no
    // work that would raise its peak.
    if (who == "idle") return 0;
    const Input& in = inputs().at(index);
    if (who == "ours") {
        if (in.kind == Input::Image) return ours_image(in, path) ? 0 : 1;
        if (in.kind == Input::Video) return ours_video(path) ? 0 : 1;
        return ours_audio(path) ? 0 : 1;
    }
    if (who == "vips") return vips_image(path) ? 0 : 1;
    if (who == "fft") return fft_video(path) ? 0 : 1;
    // Unknown WHO. The parent treats every code but 0 as failure.
    return 2;
}

// Reads the peak after the work. It is a high-water mark, so memory already freed again still
// counts. The line is printed for a failed thumbnail too; the exit code carries the failure.
int child_main(const std::string& who, std::size_t index, const std::string& path) {
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::off));
    const int rc = child_work(who, index, path);
    std::printf("peak %ld\n", vellora::bench::peak_kib());
    return rc;
}

// ---- timing ----

struct Stats {
    // In milliseconds, and meaningful only when ok is true.
    double p50 = 0, p95 = 0;
    bool ok = false;
};

// Stops at the first failure and leaves the percentiles at 0, which fmt and ratio show as n/a.
// runs must be at least 1, as main makes sure, or the indexing below would read an empty list.
Stats time_runs(int runs, const std::function<bool()>& f) {
    std::vector<double> ms;
    Stats s;
    s.ok = true;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const bool ok = f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) {
            s.ok = false;
            return s;
        }
    }
    std::sort(ms.begin(), ms.end());
    // With 7 runs p50 is index 3 and p95 is index 6 (6.65 cut down), the slowest run. With 3 runs
    // they are indexes 1 and 2.
    s.p50 = ms[ms.size() / 2];
    s.p95 = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.95))];
    return s;
}

std::string fmt(const Stats& s) {
    if (!s.ok) return "      n/a       ";
    char b[64];
    std::snprintf(b, sizeof b, "%7.1f %7.1f", s.p50, s.p95);
    return b;
}

// Ours divided by the peer, on the medians: 12 ms against 16 ms gives 0.75x, so below 1 ours is
// faster. A peer median of 0 gives n/a instead of a division by zero.
std::string ratio(const Stats& ours, const Stats& peer) {
    if (!ours.ok || !peer.ok || peer.p50 <= 0) return "  n/a";
    char b[32];
    std::snprintf(b, sizeof b, "%5.2fx", ours.p50 / peer.p50);
    return b;
}

// Mean and largest difference of the colour channels of the two sides'
// thumbnails, after both went through WebP at Q 75.
std::string compare_thumbnails() {
    // Reads what the latest ours_image and vips_image calls left behind, so it has to be called
    // before the next file is processed.
    auto a = vellora::media::images::webp::decode_webp_rgba(last_ours);
    auto b = vellora::media::images::webp::decode_webp_rgba(last_vips);
    if (!a || !b) return "compare n/a";
    char t[96];
    // Pixels can't be paired when the sizes differ, so the two sizes are reported instead.
    if (a->width != b->width || a->height != b->height) {
        std::snprintf(t, sizeof t, "sizes %ux%u / %ux%u", a->width, a->height, b->width, b->height);
        return t;
    }
    double sum = 0;
    int most = 0;
    std::size_t n = 0;
    // Steps over whole RGBA pixels and compares the first three bytes; alpha is left out. n counts
    // channel values, not pixels: 480 x 320 gives 460,800.
    for (std::size_t i = 0; i + 3 < a->pixels.size() && i + 3 < b->pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++n) {
            const int d = std::abs(int(a->pixels[i + c]) - int(b->pixels[i + c]));
            sum += d;
            most = std::max(most, d);
        }
    std::snprintf(t, sizeof t, "diff mean %.2f max %d", n ? sum / double(n) : 0.0, most);
    return t;
}

// These arguments reach the program without a shell, so the ">" (shrink only) and the brackets
// need no quoting. The listed pictures are all wider than high, so limiting the width gives the
// same size as the box in vips_image.
std::vector<std::string> vips_command(const std::string& path, const fs::path& dir) {
    return {"vipsthumbnail", path, "--size=480x>", "-o", (dir / "out_vips.webp").string() + "[Q=75]"};
}

}  // namespace

int main(int argc, char** argv) {
    self_path = fs::canonical("/proc/self/exe").string();
    // The two child modes are tested before anything else, as their arguments would otherwise be
    // taken for DIR and RUNS.
    if (argc >= 5 && std::string(argv[1]) == "--child") return child_main(argv[2], std::stoul(argv[3]), argv[4]);
    if (argc >= 3 && std::string(argv[1]) == "--command") return child_command(argv + 2);
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::off));
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vl_thumbnail_bench");
    // atoi answers 0 for text that is no number, and the max turns that into one run.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (!make_inputs(dir)) return 1;
    const auto& all = inputs();

    std::printf("\n(a) time per thumbnail, ms (p50 p95 over %d runs; files of 2^27 pixels and more, and the 2-hour "
                "file, 3 runs)\n",
                runs);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = -1;
    std::printf("nproc %ld, load %.2f; libvips in process (vips_thumbnail, concurrency 1), the two sides "
                "interleaved per file, the first of each round alternating\n\n",
                sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    std::printf("%-15s %-16s %-16s %-7s %-15s %s\n", "file", "ours", "libvips", "ratio", "round best/median",
                "image comparison");
    for (const Input& in : all) {
        if (in.kind != Input::Image) continue;
        const std::string path = (dir / in.name).string();
        // Both huge files have exactly 2^27 pixels and so meet the limit: with the default of 7
        // they get 3 runs.
        const int n = std::uint64_t(in.width) * in.height >= (std::uint64_t{1} << 27) ? std::min(runs, 3) : runs;
        std::vector<double> ours_ms, lib_ms, round_ratio;
        // These untimed calls also absorb the one-time setup of the store, the readers and
        // libvips. If either side fails, the file is shown as n/a.
        bool ok = ours_image(in, path) && vips_image(path);  // warm both, files in the page cache
        auto once = [](const std::function<bool()>& f, std::vector<double>& into) {
            const auto t0 = Clock::now();
            const bool r = f();
            into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            return r;
        };
        for (int i = 0; ok && i < n; ++i) {
            auto a = [&] { return ours_image(in, path); };
            auto b = [&] { return vips_image(path); };
            // Even rounds start with ours, odd rounds with libvips, so neither side keeps the
            // advantage of running second.
            ok = i % 2 == 0 ? once(a, ours_ms) && once(b, lib_ms) : once(b, lib_ms) && once(a, ours_ms);
            // Compares two times of the same round, taken one right after the other, so a change
            // in load between rounds largely cancels out.
            if (ok) round_ratio.push_back(ours_ms.back() / lib_ms.back());
        }
        if (!ok) {
            std::printf("%-15s n/a\n", in.name.c_str());
            continue;
        }
        auto stats = [](std::vector<double> v) {
            Stats s;
            s.ok = true;
            std::sort(v.begin(), v.end());
            s.p50 = v[v.size() / 2];
            s.p95 = v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.95))];
            return s;
        };
        const Stats ours = stats(ours_ms), lib = stats(lib_ms);
        std::sort(round_ratio.begin(), round_ratio.end());
        // The ratio of medians and the median of round ratios can differ. With ours at 10, 40, 20
        // and libvips at 20, 20, 40, the first is 1.00x, while the rounds give 0.5, 2 and 0.5, so
        // best and median are both 0.50x.
        std::printf("%-15s %s  %s  %s  %5.2fx/%5.2fx  %s\n", in.name.c_str(), fmt(ours).c_str(), fmt(lib).c_str(),
                    ratio(ours, lib).c_str(), round_ratio.front(), round_ratio[round_ratio.size() / 2],
                    compare_thumbnails().c_str());
    }
    std::printf("\n%-15s %-16s %-16s %-16s %-16s %-7s\n", "video", "ours to RGBA", "WebP encode", "ours in all",
                "ffmpegthumbnailer", "ratio");
    for (const Input& in : all) {
        if (in.kind != Input::Video) continue;
        const std::string path = (dir / in.name).string();
        std::optional<core::media::DecodedImage> frame;
        // Leaves its last frame in `frame`, which the encode timing reads, so it has to run first.
        // If no frame was made, the encode reports failure and its column shows n/a.
        const Stats to_rgba = time_runs(runs, [&] { return (frame = ours_video_frame(path)).has_value(); });
        const Stats encode = time_runs(runs, [&] {
            return frame && vellora::media::images::webp::encode_webp(frame->pixels, frame->width, frame->height, 75).ok();
        });
        const Stats whole = time_runs(runs, [&] { return ours_video(path); });
        const Stats peer = time_runs(runs, [&] { return fft_video(path); });
        std::printf("%-15s %s  %s  %s  %s  %s (RGBA frame against its RGB buffer)\n", in.name.c_str(),
                    fmt(to_rgba).c_str(), fmt(encode).c_str(), fmt(whole).c_str(), fmt(peer).c_str(),
                    ratio(to_rgba, peer).c_str());
    }
    std::printf("\n%-15s %-16s\n", "audio", "ours");
    for (const Input& in : all) {
        if (in.kind != Input::Audio) continue;
        const std::string path = (dir / in.name).string();
        // Recognised by name, here and in the memory table, so renaming the file in inputs() means
        // changing both places.
        const Stats ours = time_runs(in.name == "talk2h.mp3" ? std::min(runs, 3) : runs, [&] { return ours_audio(path); });
        std::printf("%-15s %s\n", in.name.c_str(), fmt(ours).c_str());
    }

    std::printf("\n(b) peak memory, MiB, one fresh process per thumbnail (VmHWM; the idle process's peak is subtracted "
                "in 'ours net')\n");
    // The baseline is this same binary doing nothing, so subtracting it removes what loading the
    // program and its libraries costs.
    const ChildRun idle = spawn_wait({self_path, "--child", "idle", "0", "-"});
    std::printf("idle bench process: %.1f MiB\n\n", idle.peak_kib / 1024.0);
    std::printf("%-15s %9s %9s %-28s %9s %14s\n", "file", "ours", "ours net", "target", "libvips", "vipsthumbnail");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Input& in = all[i];
        const std::string path = (dir / in.name).string();
        const ChildRun ours = spawn_wait({self_path, "--child", "ours", std::to_string(i), path});
        const double net = (ours.peak_kib - idle.peak_kib) / 1024.0;
        std::string target;
        bool met = true;
        char b[96];
        if (in.kind == Input::Image) {
            // The size of the fully decoded picture: 6000 x 4000 x 4 bytes is 91.6 MiB, so the
            // limit is 137 MiB and the column reads "<= 1.5 x 92 RGBA = 137".
            const double rgba = double(in.width) * in.height * 4 / (1024.0 * 1024.0);
            if (std::uint64_t(in.width) * in.height >= (std::uint64_t{1} << 27)) {
                // Tests the whole peak, idle share included, as the 2-hour audio file does; the
                // other images are judged on the net value.
                met = ours.peak_kib / 1024.0 < 64;
                std::snprintf(b, sizeof b, "fast path < 64");
            } else {
                met = net <= 1.5 * rgba;
                std::snprintf(b, sizeof b, "<= 1.5 x %.0f RGBA = %.0f", rgba, 1.5 * rgba);
            }
            // Copied now, because b is used again for the peer columns.
            target = b;
        } else if (in.name == "talk2h.mp3") {
            met = ours.peak_kib / 1024.0 < 100;
            target = "< 100";
        } else {
            target = "-";
        }
        target += met ? " (met)" : " (MISSED)";
        std::string lib = "-", cmd = "-";
        if (in.kind == Input::Image) {
            const ChildRun v = spawn_wait({self_path, "--child", "vips", std::to_string(i), path});
            std::vector<std::string> cmd_args = vips_command(path, dir);
            // Puts a small process of this binary between us and vipsthumbnail. child_command then
            // prints the peak of the tool, not its own.
            cmd_args.insert(cmd_args.begin(), {self_path, "--command"});
            // The counterpart of vips_concurrency_set(1) for the separate program. If the tool
            // can't be started, child_command exits with 1 and the column shows n/a.
            const ChildRun c = spawn_wait(cmd_args, {"VIPS_CONCURRENCY=1"});
            std::snprintf(b, sizeof b, "%.1f", v.peak_kib / 1024.0);
            lib = v.ok ? b : "n/a";
            std::snprintf(b, sizeof b, "%.1f", c.peak_kib / 1024.0);
            cmd = c.ok ? b : "n/a";
        } else if (in.kind == Input::Video) {
            const ChildRun v = spawn_wait({self_path, "--child", "fft", std::to_string(i), path});
            std::snprintf(b, sizeof b, "%.1f (fft)", v.peak_kib / 1024.0);
            lib = v.ok ? b : "n/a";
        }
        std::printf("%-15s %9.1f %9.1f %-28s %9s %14s%s\n", in.name.c_str(), ours.peak_kib / 1024.0, net,
                    target.c_str(), lib.c_str(), cmd.c_str(), ours.ok ? "" : "  (ours failed)");
    }
    // A missed target or a failed thumbnail appears in the tables but does not change the exit
    // code.
    return 0;
}
