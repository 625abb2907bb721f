// File-system watch and import, printed side by side in one run:
//  (a) change-to-entry latency: 200 files of 100 KB written one at a time
//      into an idle watched library, from close() to the committed entry and
//      to LOCAL_THUMB (p50 and p99; target: every entry within 2.2 s);
//  (b) the folder import alone of 10,000 files of 10 KB ("Start importing FS"
//      to "Finish importing FS"; target: 1,000 files per second or more);
//  (c) a scan of an unchanged library of N files beside `find` printing the
//      inode and mtime of the same tree (target: at most 3x).
// VL_BENCH_SCAN_FILES sets N (default 100,000).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "libs/media/testing/fixtures.h"
#include "vellora_core/entry_state/processor.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/syncer/worker/install.h"
#include "vellora_core/task/jobs/runner.h"
#include "vellora_core/thumbs/store.h"

namespace {

using namespace vellora;
using namespace vellora::core;
using Steady = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

struct MarkSink : log::Sink {
    std::mutex mu;
    std::vector<std::pair<std::string, Steady::time_point>> marks;
    void write(const log::Record& r) override {
        if (r.message != "Start importing FS" && r.message != "Finish importing FS" && r.message != "Start scanning FS" &&
            r.message != "Finish scanning FS")
            return;
        std::lock_guard l(mu);
        marks.emplace_back(r.message, Steady::now());
    }
    std::optional<Steady::time_point> last(const std::string& m) {
        std::lock_guard l(mu);
        for (auto it = marks.rbegin(); it != marks.rend(); ++it)
            if (it->first == m) return it->second;
        return std::nullopt;
    }
};

std::int64_t query_i64(const stdfs::path& db, const std::string& sql) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_busy_timeout(c, 1000);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
}

struct BenchLibrary {
    stdfs::path root;
    Receiver<records::LibraryEvent> events;
    std::optional<library::Library> lib;

    BenchLibrary(stdfs::path r, bool initialize) : root(std::move(r)) {
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events = std::move(rx);
        library::Providers p;
        thumbs::install(p);
        img::make_thumbnail::install(p);
        entry_state::install(p);
        task::jobs::install(p);
        p.design_readers = core::media::library_design_readers();
        syncer::install(p);
        library::LibraryOptions o;
        o.event_sender = std::move(tx);
        o.library_path = root;
        o.local_mode = true;
        auto opened = library::Library::open(o, p);
        if (!opened.ok()) {
            std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
            std::exit(1);
        }
        lib.emplace(std::move(*opened));
        if (initialize) lib->initialize();
    }
    ~BenchLibrary() { lib->shutdown(); }
    stdfs::path main_db() const { return root / ".vellora" / "database" / "main.db"; }
};

void write_file(const stdfs::path& p, const std::vector<std::uint8_t>& data) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void latency(const stdfs::path& base) {
    const stdfs::path root = base / "latency";
    stdfs::create_directories(root);
    BenchLibrary lib(root, true);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    // Noise PNGs of about 100 KB.
    std::mt19937 rng(7);
    std::vector<double> to_entry, to_thumb;
    for (int i = 0; i < 200; ++i) {
        std::vector<std::uint8_t> rgba(185 * 185 * 4);
        for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
        auto png = vellora::media::testing::png(185, 185, rgba);
        const std::string name = "f" + std::to_string(i) + ".png";
        write_file(root / name, png);
        const auto closed = Steady::now();
        std::optional<double> entry_s;
        while (Steady::now() - closed < std::chrono::seconds(30)) {
            const auto st = query_i64(lib.main_db(), "SELECT status FROM entries WHERE name = '" + name + "'");
            const double s = std::chrono::duration<double>(Steady::now() - closed).count();
            if (st >= 0 && !entry_s) entry_s = s;
            if (st >= 0 && (st & 0x4)) {
                to_thumb.push_back(s);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (entry_s) to_entry.push_back(*entry_s);
    }
    std::printf("(a) change-to-entry latency, 200 files of ~%zu KB, one at a time\n",
                static_cast<std::size_t>(stdfs::file_size(root / "f0.png") / 1024));
    std::printf("    committed entry: p50 %.3f s  p99 %.3f s  max %.3f s  (%zu of 200)\n", pct(to_entry, 0.5),
                pct(to_entry, 0.99), pct(to_entry, 1.0), to_entry.size());
    std::printf("    LOCAL_THUMB:     p50 %.3f s  p99 %.3f s  max %.3f s\n", pct(to_thumb, 0.5), pct(to_thumb, 0.99),
                pct(to_thumb, 1.0));
}

void import_small(const stdfs::path& base, MarkSink& marks) {
    const stdfs::path root = base / "import";
    stdfs::create_directories(root);
    std::vector<std::uint8_t> data(10 * 1024);
    for (int i = 0; i < 10000; ++i) {
        const stdfs::path dir = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) stdfs::create_directories(dir);
        data[0] = static_cast<std::uint8_t>(i);
        data[1] = static_cast<std::uint8_t>(i >> 8);
        write_file(dir / ("f" + std::to_string(i) + ".bin"), data);
    }
    BenchLibrary lib(root, false);
    lib.lib->import();
    auto s = marks.last("Start importing FS"), f = marks.last("Finish importing FS");
    const double secs = s && f ? std::chrono::duration<double>(*f - *s).count() : 0;
    const auto n = query_i64(lib.main_db(), "SELECT count(*) FROM entries WHERE kind = 1");
    std::printf("(b) folder import alone, 10,000 files of 10 KB: %.2f s, %.0f files/s (%lld entries)\n", secs,
                secs > 0 ? 10000 / secs : 0.0, static_cast<long long>(n));
}

void scan_unchanged(const stdfs::path& base, MarkSink& marks, int files) {
    const stdfs::path root = base / "scan";
    std::vector<std::uint8_t> data(64);
    for (int i = 0; i < files; ++i) {
        const stdfs::path dir = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) stdfs::create_directories(dir);
        data[0] = static_cast<std::uint8_t>(i);
        write_file(dir / ("f" + std::to_string(i) + ".bin"), data);
    }
    {
        BenchLibrary lib(root, false);
        lib.lib->import();
    }
    double scan_s = 0;
    {
        BenchLibrary lib(root, true);  // the start's scan
        const auto until = Steady::now() + std::chrono::minutes(10);
        while (Steady::now() < until && !(marks.last("Finish scanning FS") && marks.last("Start scanning FS") &&
                                          *marks.last("Finish scanning FS") > *marks.last("Start scanning FS")))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        scan_s = std::chrono::duration<double>(*marks.last("Finish scanning FS") - *marks.last("Start scanning FS")).count();
    }
    const auto t0 = Steady::now();
    const std::string cmd = "find '" + root.string() + "' -printf '%i %T@\\n' > /dev/null";
    (void)!std::system(cmd.c_str());
    const double find_s = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("(c) scan of an unchanged library of %d files: %.2f s; find printing inode and mtime: %.2f s; ratio %.2fx\n",
                files, scan_s, find_s, find_s > 0 ? scan_s / find_s : 0.0);
}

}  // namespace

int main() {
    auto marks = std::make_shared<MarkSink>();
    log::set_sinks({marks});
    char tmpl[] = "/tmp/vl-fswatch-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const stdfs::path base = tmpl;
    int files = 100000;
    if (const char* n = std::getenv("VL_BENCH_SCAN_FILES")) files = std::atoi(n);
    latency(base);
    import_small(base, *marks);
    scan_unchanged(base, *marks, files);
    std::error_code ec;
    stdfs::remove_all(base, ec);
    return 0;
}
