// File-system watch and import, printed side by side in one run:
//  (a) change-to-entry latency: 200 files of 100 KB written one at a time
//      into an idle watched library, from close() to the committed entry and
//      to LOCAL_THUMB (p50 and p99; target: every entry within 2.2 s);
//  (b) the folder import alone of 10,000 files of 10 KB ("Start importing FS"
//      to "Finish importing FS"; target: 1,000 files per second or more);
//  (b) also the import of one 1 GiB file beside `sha256sum` on it (target:
//      at least 0.8x its speed);
//  (c) a scan of an unchanged library of N files beside `find` printing the
//      inode and mtime of the same tree (target: at most 3x), with the
//      entry pipeline left out;
//  (d) a burst: 10,000 files unpacked by `tar` into the watched library;
//      each must become exactly one entry, also after an overflow and its
//      scan (time to the last entry, peak pending paths, worker backlog).
//  (f) the import of M generated JPEG and PNG files of 1 to 4 MP until every
//      entry has its thumbnail and palette bits, beside `vipsthumbnail`
//      making 480-pixel thumbnails of the same files with as many parallel
//      jobs as the processor's pool has (target: at most 1.5x its wall time).
// VL_BENCH_SCAN_FILES sets N (default 100,000), VL_BENCH_IMAGES sets M
// (default 10,000); VL_BENCH_ONLY picks parts ("abcd" by default; "e" is the
// 1 GiB file, "f" the image import).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
#include "bench/work_dir.h"
#include "libs/media/testing/fixtures.h"
#include "vellora_core/entry_state/processor.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "libs/system_api/services.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/syncer/worker/install.h"
#include "vellora_core/syncer/worker/watcher.h"
#include "vellora_core/thumbs/store.h"

namespace {

using namespace vellora;
using namespace vellora::core;
using Steady = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// Turns log records into timings: the parts read their import and scan times from when these
// messages arrive. One sink serves the whole run, so marks pile up across parts. mu guards marks,
// so a record can arrive on another thread while a part polls last().
struct MarkSink : log::Sink {
    std::mutex mu;
    std::vector<std::pair<std::string, Steady::time_point>> marks;
    std::atomic<std::uint64_t> handled{0};  // "Handle FsEvent" records
    void write(const log::Record& r) override {
        // Counted ahead of the filter and outside the lock: this message is none of the four
        // below, so the record is dropped right after it has been counted.
        if (r.message == "Handle FsEvent") ++handled;
        // The messages match by exact text, so rewording one in the library would stop its mark
        // from being recorded and lose the figures built on it.
        if (r.message != "Start importing FS" && r.message != "Finish importing FS" && r.message != "Start scanning FS" &&
            r.message != "Finish scanning FS")
            return;
        std::lock_guard l(mu);
        // The time is taken under the lock, which keeps marks in time order; last() relies on that
        // when it searches from the back.
        marks.emplace_back(r.message, Steady::now());
    }
    // Searches backwards because several libraries import and scan in one run; the newest mark
    // belongs to the latest pass. Returns nullopt while the message has not been logged.
    std::optional<Steady::time_point> last(const std::string& m) {
        std::lock_guard l(mu);
        for (auto it = marks.rbegin(); it != marks.rend(); ++it)
            if (it->first == m) return it->second;
        return std::nullopt;
    }
};

// Opens a new read-only connection for each call, so a polling loop sees what has been committed
// by then and holds no snapshot between polls. Returns the first column of the first row, or -1
// when the open or the statement fails or no row comes back; callers read -1 as "not there yet".
std::int64_t query_i64(const stdfs::path& db, const std::string& sql) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    // The library writes to this database meanwhile; a lock is waited for up to 1 s before the
    // query gives up and yields -1.
    sqlite3_busy_timeout(c, 1000);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
}

// A library opened at root with the Linux services, for as long as the object lives. The end of
// its scope is what stops the library, so the parts use inner braces to end one before they open
// another or time a peer tool.
struct BenchLibrary {
    stdfs::path root;
    // Held so that the channel's receiving end exists as long as the library does; being declared
    // before lib, it is destroyed after it.
    Receiver<records::LibraryEvent> events;
    std::optional<library::Library> lib;
    std::shared_ptr<FsWatcher> watcher;

    // With initialize false nothing starts by itself and the caller runs import(); with true the
    // start's scan runs. With pipeline false the entry_state providers are left out, so new
    // entries bring no processing that would compete with the measured pass.
    BenchLibrary(stdfs::path r, bool initialize, bool pipeline = true) : root(std::move(r)) {
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events = std::move(rx);
        library::Providers p;
        thumbs::install(p);
        img::make_thumbnail::install(p);
        if (pipeline) entry_state::install(p);
        task::jobs::install(p);
        p.design_readers = core::media::library_design_readers(p.file_system);
        p.sources.system = system_api::linux_services(p.file_system);
        syncer::install(p);
        // Must follow syncer::install, which supplies the function that is wrapped here. The
        // wrapper passes its arguments on and keeps a shared reference to the watcher, which
        // burst() needs to read counters and inject an overflow.
        auto start = p.start_watcher;
        // Captures this, so the object must stay where it was built; start is captured by value
        // because the local is gone once the constructor returns.
        p.start_watcher = [this, start](Sender<FsEventPtr> out, db::fe::FeStore s, fs_watch::IgnoreRules r, const stdfs::path& at) {
            watcher = start(std::move(out), std::move(s), std::move(r), at);
            return watcher;
        };
        library::LibraryOptions o;
        o.event_sender = std::move(tx);
        o.library_path = root;
        o.local_mode = true;
        auto opened = library::Library::open(o, p);
        // Without a library there is nothing to measure, so the whole run ends here with status 1.
        if (!opened.ok()) {
            std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
            std::exit(1);
        }
        lib.emplace(std::move(*opened));
        if (initialize) lib->initialize();
    }
    // Shuts down while every member is still alive; the watcher reference and the event receiver
    // go only afterwards.
    ~BenchLibrary() { lib->shutdown(); }
    // Repeats the library's own layout below its root. If that layout changed, query_i64 would
    // return -1 and the polling loops would run to their time limits.
    stdfs::path main_db() const { return root / ".vellora" / "database" / "main.db"; }
};

// Replaces or creates the file with a single write and returns after close, so a clock read right
// after the call starts at the close.
void write_file(const stdfs::path& p, const std::vector<std::uint8_t>& data) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
}

// Works on its own sorted copy, so the caller's samples keep their order. The index is q times n,
// rounded down and capped at the last sample: for 200 samples 0.5 gives index 100, 0.99 gives 198,
// and 1.0 gives 200, capped to 199, the maximum. No samples give 0.
double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void latency(const stdfs::path& base) {
    const stdfs::path root = base / "latency";
    stdfs::create_directories(root);
    // The library starts on an empty folder, so each file written later has to come in through the
    // watcher.
    BenchLibrary lib(root, true);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    // Noise PNGs of about 100 KB.
    std::mt19937 rng(7);
    // A file that misses its time limit adds no sample, so either list can end up shorter than
    // 200; the printed count shows this for entries.
    std::vector<double> to_entry, to_thumb;
    for (int i = 0; i < 200; ++i) {
        // 185 x 185 x 4 makes 136,900 raw bytes. The fixed seed gives the same pictures in each
        // run, while the generator runs on from file to file, so the pictures differ from one
        // another.
        std::vector<std::uint8_t> rgba(185 * 185 * 4);
        for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
        auto png = vellora::media::testing::png(185, 185, rgba);
        const std::string name = "f" + std::to_string(i) + ".png";
        write_file(root / name, png);
        const auto closed = Steady::now();
        std::optional<double> entry_s;
        // Gives each file 30 s, so one that never gets its thumbnail cannot hang the run.
        while (Steady::now() - closed < std::chrono::seconds(30)) {
            // The status does two jobs: any value from 0 up proves that the row is committed, and
            // its bit 0x4 is the one reported as LOCAL_THUMB. The unique name makes the query
            // match a single file.
            const auto st = query_i64(lib.main_db(), "SELECT status FROM entries WHERE name = '" + name + "'");
            const double s = std::chrono::duration<double>(Steady::now() - closed).count();
            // Keeps the first sighting only. If one poll finds both the row and the bit, both
            // lists get the same time.
            if (st >= 0 && !entry_s) entry_s = s;
            if (st >= 0 && (st & 0x4)) {
                to_thumb.push_back(s);
                break;
            }
            // The poll interval, plus the query itself, limits the resolution: a time can come out
            // about 5 ms too long.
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
        // Ten folders of 1,000 files; each is created when i reaches its first file, so file 2,345
        // goes into d2.
        const stdfs::path dir = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) stdfs::create_directories(dir);
        // The low 16 bits of i go into the first two bytes, so no two of the 10,000 files have
        // equal content: 9,999 is 0x270F and gives 0x0F, 0x27. One byte alone would repeat after
        // 256 files.
        data[0] = static_cast<std::uint8_t>(i);
        data[1] = static_cast<std::uint8_t>(i >> 8);
        write_file(dir / ("f" + std::to_string(i) + ".bin"), data);
    }
    BenchLibrary lib(root, false);
    lib.lib->import();
    // Read right after import() returns, so this relies on the call having logged its finish by
    // then; a missing mark gives 0 s and 0 files/s.
    auto s = marks.last("Start importing FS"), f = marks.last("Finish importing FS");
    const double secs = s && f ? std::chrono::duration<double>(*f - *s).count() : 0;
    const auto n = query_i64(lib.main_db(), "SELECT count(*) FROM entries WHERE kind = 1");
    std::printf("(b) folder import alone, 10,000 files of 10 KB: %.2f s, %.0f files/s (%lld entries)\n", secs,
                secs > 0 ? 10000 / secs : 0.0, static_cast<long long>(n));
}

// Builds the tree, imports it with one library, then opens a second one on the same root, whose
// start scan finds the entries already there. Only that scan is timed.
void scan_unchanged(const stdfs::path& base, MarkSink& marks, int files) {
    const stdfs::path root = base / "scan";
    std::vector<std::uint8_t> data(64);
    for (int i = 0; i < files; ++i) {
        const stdfs::path dir = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) stdfs::create_directories(dir);
        data[0] = static_cast<std::uint8_t>(i);
        write_file(dir / ("f" + std::to_string(i) + ".bin"), data);
    }
    // The scan alone: without the entry pipeline, whose catch-up on the new
    // entries would otherwise compete for the database writer.
    {
        // Its scope ends before the second library opens the same root, so the two never hold the
        // database together.
        BenchLibrary lib(root, false, false);
        lib.lib->import();
    }
    double scan_s = 0;
    {
        BenchLibrary lib(root, true, false);  // the start's scan
        const auto until = Steady::now() + std::chrono::minutes(10);
        // A scan counts as over once the newest finish mark is later than the newest start mark;
        // an older finish belongs to an earlier scan. The wait gives up after ten minutes.
        while (Steady::now() < until && !(marks.last("Finish scanning FS") && marks.last("Start scanning FS") &&
                                          *marks.last("Finish scanning FS") > *marks.last("Start scanning FS")))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        scan_s = std::chrono::duration<double>(*marks.last("Finish scanning FS") - *marks.last("Start scanning FS")).count();
    }
    const auto t0 = Steady::now();
    // Runs after the second library has closed, so the two do not compete. The doubled backslash
    // leaves \n for find itself to interpret, and the quotes keep a path with spaces in one piece.
    const std::string cmd = "find '" + root.string() + "' -printf '%i %T@\\n' > /dev/null";
    (void)!std::system(cmd.c_str());
    const double find_s = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("(c) scan of an unchanged library of %d files: %.2f s; find printing inode and mtime: %.2f s; ratio %.2fx\n",
                files, scan_s, find_s, find_s > 0 ? scan_s / find_s : 0.0);
}

// Compares one large import with sha256sum on the same file, each running alone.
void big_file(const stdfs::path& base, MarkSink& marks) {
    const stdfs::path root = base / "big";
    stdfs::create_directories(root);
    {
        // 8 MiB written 128 times makes 1,024 MiB, which is why the rates below divide 1024 by the
        // seconds.
        std::vector<std::uint8_t> chunk(8 << 20);
        std::mt19937_64 rng(11);
        int fd = ::open((root / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < 128; ++i) {
            // Eight bytes per step fit exactly, since the buffer's size is a multiple of 8. The
            // buffer is refilled for each of the 128 writes, so the file is not one block
            // repeated.
            for (std::size_t j = 0; j < chunk.size(); j += 8) {
                const std::uint64_t v = rng();
                std::memcpy(chunk.data() + j, &v, 8);
            }
            (void)!::write(fd, chunk.data(), chunk.size());
        }
        ::close(fd);
    }
    (void)!std::system(("cat '" + (root / "big.bin").string() + "' > /dev/null").c_str());  // both start warm
    double secs = 0;
    {
        // The library closes at the end of this block, so its threads do not run while sha256sum
        // is timed.
        BenchLibrary lib(root, false);
        lib.lib->import();
        auto s = marks.last("Start importing FS"), f = marks.last("Finish importing FS");
        secs = s && f ? std::chrono::duration<double>(*f - *s).count() : 0;
    }
    const auto t0 = Steady::now();
    (void)!std::system(("sha256sum '" + (root / "big.bin").string() + "' > /dev/null").c_str());
    const double peer = std::chrono::duration<double>(Steady::now() - t0).count();
    // The ratio is the peer's time over ours, so higher is better, unlike in the scan and image
    // parts: an import of 2.0 s against 1.8 s prints 0.90x.
    std::printf("(b) import of one 1 GiB file: %.2f s (%.0f MiB/s); sha256sum: %.2f s (%.0f MiB/s); speed ratio %.2fx\n", secs,
                secs > 0 ? 1024 / secs : 0.0, peer, peer > 0 ? 1024 / peer : 0.0, secs > 0 ? peer / secs : 0.0);
    // Gives the 1 GiB back before the later parts write their own trees.
    stdfs::remove(root / "big.bin");
}

// The CRC-32 that PNG uses, bit by bit without a table; it runs over a few bytes per file, so its
// speed does not matter.
std::uint32_t bench_crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied only when a 1 is shifted out, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// One base picture made distinct: a PNG by a text chunk before its IEND, a
// JPEG by bytes after its end marker; the decoders' work is the same.
std::vector<std::uint8_t> distinct_image(const std::vector<std::uint8_t>& base, bool png, int i) {
    const std::string text = "vl" + std::to_string(i);
    if (!png) {
        std::vector<std::uint8_t> out = base;
        out.insert(out.end(), text.begin(), text.end());
        return out;
    }
    std::vector<std::uint8_t> chunk;
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    for (int k = 3; k >= 0; --k) chunk.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    for (char ch : std::string("tEXtc")) chunk.push_back(static_cast<std::uint8_t>(ch));
    chunk.push_back(0);
    chunk.insert(chunk.end(), text.begin(), text.end());
    const std::uint32_t crc = bench_crc32(chunk.data() + 4, chunk.size() - 4);
    for (int k = 3; k >= 0; --k) chunk.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    // An IEND chunk has no data and takes 12 bytes: length, type and CRC of 4 each. Cutting there
    // puts the new chunk in front of it, provided that nothing follows IEND in the base picture.
    std::vector<std::uint8_t> out(base.begin(), base.end() - 12);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), base.end() - 12, base.end());
    return out;
}

// Times the peer first and then the library on the same files. The thumbnails go to a sibling of
// root, so the import does not meet them.
void image_import(const stdfs::path& base, MarkSink& marks, int count) {
    const stdfs::path root = base / "images", out = base / "images-vips";
    stdfs::create_directories(root);
    stdfs::create_directories(out);
    // From 1.08 to 3.91 megapixels. Each size is encoded once as JPEG and once as PNG, which makes
    // eight base pictures, so the setup does not encode every file anew.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1200, 900}, {1600, 1200}, {2000, 1500}, {2300, 1700}};
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> bases;
    for (auto [w, h] : sizes) {
        const auto rgba = vellora::media::testing::pattern_rgba(w, h);
        bases.emplace_back(vellora::media::testing::jpeg(w, h, rgba), false);
        bases.emplace_back(vellora::media::testing::png(w, h, rgba), true);
    }
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        // Cycles through the eight bases, JPEG at even i and PNG at odd: i = 13 takes base 5, the
        // PNG of 2000 x 1500.
        const auto& [b, png] = bases[static_cast<std::size_t>(i) % bases.size()];
        auto data = distinct_image(b, png, i);
        bytes += data.size();
        write_file(root / ("img" + std::to_string(i) + (png ? ".png" : ".jpg")), data);
    }
    (void)!std::system(("cat '" + root.string() + "'/* > /dev/null").c_str());  // both start warm
    // Keeps the job count between 2 and 5: 16 hardware threads give 5, and an unknown count,
    // reported as 0, gives 2. It has to follow the processor's pool for the comparison to hold.
    const unsigned jobs = std::max(2u, std::min(std::thread::hardware_concurrency(), 5u));
    const auto p0 = Steady::now();
    // One vips thread per process leaves the parallelism to xargs -P, and 20 files per process
    // spread the start-up cost. The tool's error output is dropped, so only the printed status
    // tells of a failure.
    const std::string peer = "cd '" + root.string() + "' && ls | VIPS_CONCURRENCY=1 xargs -P " + std::to_string(jobs) +
                             " -n 20 vipsthumbnail -s 480 -o '" + out.string() + "/%s.webp' 2>/dev/null";
    const int peer_rc = std::system(peer.c_str());
    const double peer_s = std::chrono::duration<double>(Steady::now() - p0).count();
    double ours_s = 0, import_s = 0;
    std::int64_t done = 0;
    {
        BenchLibrary lib(root, false);
        // Starts after the library is open, so opening it is not counted, while the import and all
        // processing up to the last entry are.
        const auto t0 = Steady::now();
        lib.lib->import();
        // 12 is bits 4 and 8, 48 is bits 16 and 32; one bit of each pair is enough. A status of 20
        // (4 + 16) counts as done, while 12 does not, as it lacks the second pair.
        const std::string sql = "SELECT count(*) FROM entries WHERE kind = 1 AND (status & 12) <> 0 AND (status & 48) <> 0";
        // After two hours the loop gives up, and the printed done count then stays below the
        // number of files.
        for (auto until = t0 + std::chrono::hours(2); Steady::now() < until;) {
            done = query_i64(lib.main_db(), sql);
            if (done >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Taken inside the block, so the library's shutdown is not part of the time.
        ours_s = std::chrono::duration<double>(Steady::now() - t0).count();
        auto s = marks.last("Start importing FS"), f = marks.last("Finish importing FS");
        import_s = s && f ? std::chrono::duration<double>(*f - *s).count() : 0;
    }
    std::printf("(b) import of %d generated JPEG/PNG files of 1-4 MP (%.0f MiB): %.2f s to every thumbnail and palette "
                "(%lld done; the import pass alone %.2f s), %.1f files/s; also hash, metadata, palette, database writes\n",
                count, static_cast<double>(bytes) / (1 << 20), ours_s, static_cast<long long>(done), import_s,
                ours_s > 0 ? count / ours_s : 0.0);
    std::printf("    vipsthumbnail -s 480, %u jobs, VIPS_CONCURRENCY=1: %.2f s (exit %d), %.1f files/s; ratio %.2fx (target <= 1.5x)\n",
                jobs, peer_s, peer_rc, peer_s > 0 ? count / peer_s : 0.0, peer_s > 0 ? ours_s / peer_s : 0.0);
    // With an error code, a removal that fails does not throw and end the run.
    std::error_code ec;
    stdfs::remove_all(root, ec);
    stdfs::remove_all(out, ec);
}

void burst(const stdfs::path& base, MarkSink& marks) {
    constexpr int kFiles = 10000;
    // The source tree and the archive lie outside the library's root, so the watcher sees the
    // unpacked files only.
    const stdfs::path src = base / "burst-src", tar = base / "burst.tar", root = base / "burst";
    std::vector<std::uint8_t> data(1024);
    for (int i = 0; i < kFiles; ++i) {
        const stdfs::path dir = src / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) stdfs::create_directories(dir);
        data[0] = static_cast<std::uint8_t>(i);
        data[1] = static_cast<std::uint8_t>(i >> 8);
        write_file(dir / ("f" + std::to_string(i) + ".bin"), data);
    }
    (void)!std::system(("tar cf '" + tar.string() + "' -C '" + src.string() + "' .").c_str());
    stdfs::create_directories(root);
    BenchLibrary lib(root, true);
    auto scanned_after = [&](Steady::time_point t) {
        auto f = marks.last("Finish scanning FS");
        return f && *f > t;
    };
    const auto opened = Steady::now() - std::chrono::hours(1);
    for (auto until = Steady::now() + std::chrono::minutes(1); Steady::now() < until && !scanned_after(opened);)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both counters have been running since before the unpack; subtracting these starting values
    // leaves the burst's events alone.
    const std::uint64_t handled0 = marks.handled.load();
    const std::uint64_t delivered0 = lib.watcher ? syncer::watcher_counts(*lib.watcher).delivered : 0;
    const auto t0 = Steady::now();
    (void)!std::system(("tar xf '" + tar.string() + "' -C '" + root.string() + "'").c_str());
    const double unpacked = std::chrono::duration<double>(Steady::now() - t0).count();
    const std::string files_sql = "SELECT count(*) FROM entries WHERE kind = 1";
    std::int64_t backlog = 0;
    // Stays at -1 if the entries do not reach the full count within ten minutes, and is printed
    // that way.
    double last = -1;
    for (auto until = Steady::now() + std::chrono::minutes(10); Steady::now() < until;) {
        if (lib.watcher) {
            const auto delivered = syncer::watcher_counts(*lib.watcher).delivered - delivered0;
            // Events delivered but not yet handled: 12,000 delivered and 9,500 handled make 2,500.
            // The difference is signed because handled is read second and can already be ahead,
            // which must give a small negative number and not wrap.
            backlog = std::max(backlog, static_cast<std::int64_t>(delivered) - static_cast<std::int64_t>(marks.handled.load() - handled0));
        }
        // At least, not exactly, so surplus entries do not keep the loop waiting; check() reports
        // them afterwards.
        if (query_i64(lib.main_db(), files_sql) >= kFiles) {
            // Measured from before tar started, so it includes the unpacking time.
            last = std::chrono::duration<double>(Steady::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One entry per file holds only if all three counts equal kFiles. 10,001 entries with 10,000
    // inodes mean that a file was entered twice; an entry without an inode shows too, since
    // count(DISTINCT) skips NULL.
    auto check = [&](const char* when) {
        const auto n = query_i64(lib.main_db(), files_sql);
        const auto inodes = query_i64(lib.main_db(), "SELECT count(DISTINCT inode) FROM entries WHERE kind = 1");
        const auto names = query_i64(lib.main_db(), "SELECT count(*) FROM (SELECT DISTINCT parent_id, name FROM entries WHERE kind = 1)");
        std::printf("    %s: %lld file entries, %lld distinct inodes, %lld distinct names (of %d files)%s\n", when,
                    static_cast<long long>(n), static_cast<long long>(inodes), static_cast<long long>(names), kFiles,
                    n == kFiles && inodes == kFiles && names == kFiles ? "" : "  MISMATCH");
    };
    std::printf("(d) burst: %d files unpacked by tar in %.2f s; last entry %.2f s after the unpack began\n", kFiles, unpacked, last);
    std::printf("    peak pending paths %zu; peak worker backlog %lld events\n",
                lib.watcher ? syncer::watcher_counts(*lib.watcher).peak_pending : 0, static_cast<long long>(backlog));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // what is still pending settles
    check("after the burst");
    if (lib.watcher) {
        // Taken before the overflow, so scanned_after() cannot accept the finish mark of an
        // earlier scan.
        const auto t1 = Steady::now();
        syncer::inject_overflow(*lib.watcher);
        // Waits at most five minutes; the time is printed and the entries are checked either way.
        for (auto until = Steady::now() + std::chrono::minutes(5); Steady::now() < until && !scanned_after(t1);)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("    overflow injected: scan done in %.2f s\n", std::chrono::duration<double>(Steady::now() - t1).count());
        check("after the overflow and its scan");
    }
}

}  // namespace

int main() {
    auto marks = std::make_shared<MarkSink>();
    // Set before the first library opens, so no mark is missed. The parts read the same object
    // through marks.
    log::set_sinks({marks});
    // Declared ahead of the parts, so it outlives each library they open below it.
    const vellora::bench::WorkDir work("vl-fswatch-bench");
    const stdfs::path base = work.path();
    int files = 100000;
    if (const char* n = std::getenv("VL_BENCH_SCAN_FILES")) files = std::atoi(n);
    std::string only = "abcd";
    if (const char* o = std::getenv("VL_BENCH_ONLY")) only = o;
    // Tests for a letter anywhere in the text, so its order there does not matter: "fe" still runs
    // the 1 GiB file before the images. Each part works in its own subfolder of base.
    auto wants = [&](char c) { return only.find(c) != std::string::npos; };
    if (wants('a')) latency(base);
    if (wants('b')) import_small(base, *marks);
    if (wants('e')) big_file(base, *marks);
    if (wants('c')) scan_unchanged(base, *marks, files);
    if (wants('d')) burst(base, *marks);
    int images = 10000;
    if (const char* n = std::getenv("VL_BENCH_IMAGES")) images = std::atoi(n);
    if (wants('f')) image_import(base, *marks, images);
    return 0;
}
