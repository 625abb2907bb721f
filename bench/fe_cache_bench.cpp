// Folder cache figures: building the cache for 10,000 folders, opening the
// store on a main.db with 10,000 folders and 200,000 entries, and path
// look-ups both ways. Prints the figures and the ratio of a path look-up to a
// plain id look-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/entry_writes.h"
#include "vellora_core/query/folder_statements.h"

namespace fe = vellora::core::db::fe;
namespace db = vellora::core::db;
using vellora::core::Error;

namespace {

// Folder ids start at 100001 and file ids at 1000000, so kFolders has to stay below 900000 or the
// two ranges meet.
constexpr int kFolders = 10000;
constexpr int kEntries = 200000;

// Folder i (1-based) sits under folder i/8, so the tree is about five levels deep.
std::int64_t folder_id(int i) { return 100000 + i; }
// Since i / 8 is less than i, a parent has a lower number than its child and is created first.
// Folder 10000 climbs through 1250, 156, 19 and 2 to the root.
std::int64_t parent_of(int i) { return i <= 8 ? db::ROOT_ID : folder_id(i / 8); }

// Makes in memory the same ids, parents and names that Library writes to the database, so
// BM_CacheBuild needs no store.
std::vector<fe::CachedFolder> nodes() {
    std::vector<fe::CachedFolder> out;
    for (int i = 1; i <= kFolders; ++i) {
        fe::CachedFolder n;
        n.entry.id = folder_id(i);
        n.entry.parent_id = parent_of(i);
        n.entry.name = "folder-" + std::to_string(i);
        n.folder.entry_id = n.entry.id;
        out.push_back(std::move(n));
    }
    return out;
}

// Fills a database in a fresh temporary folder, then opens the store on it. The store is opened on
// *database, so the database has to outlive it.
struct Library {
    std::filesystem::path dir;
    std::optional<db::Database> database;
    std::optional<fe::FeStore> store;
    double open_ms = 0;

    Library() {
        dir = std::filesystem::temp_directory_path() / ("vl_fe_bench_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir / "root");
        database.emplace(std::move(db::Database::open(*vellora::platform::linux_file_system(), (dir / "main.db").string(), std::nullopt).value()));
        // One operation fills the library: folders with their rows, then files.
        auto filled = database->execute<int>([](vellora::core::db::sqlite::Connection& c,
                                                 db::EventList*) -> vellora::Result<int, Error> {
            // One entry is reused for all rows, so a field not set in the loops keeps its
            // make_new() value throughout.
            db::Entry e = db::Entry::make_new();
            for (int i = 1; i <= kFolders; ++i) {
                e.id = folder_id(i);
                e.parent_id = parent_of(i);
                e.name = "folder-" + std::to_string(i);
                e.kind = db::EntryKind::Folder;
                e.ranking = i;
                VL_TRY(fe::execute(c, vellora::core::query::create_entry_with_conn(e)));
                vellora::core::query::FolderColumns f;
                f.entry_id = e.id;
                f.ranking = i;
                VL_TRY(fe::execute(c, vellora::core::query::create_folder_with_conn(f)));
            }
            for (int i = 0; i < kEntries; ++i) {
                e.id = 1000000 + i;
                // The remainder spreads the files evenly: 200000 over 10000 folders gives 20 in
                // each.
                e.parent_id = folder_id(1 + i % kFolders);
                e.name = "file-" + std::to_string(i) + ".png";
                e.kind = db::EntryKind::File;
                e.ranking = i;
                VL_TRY(fe::execute(c, vellora::core::query::create_entry_with_conn(e)));
            }
            return 0;
        });
        if (!filled.ok()) std::fprintf(stderr, "fill failed: %s\n", filled.error().message().c_str());
        // The clock starts after the fill, so open_ms covers FeStore::open alone.
        const auto t0 = std::chrono::steady_clock::now();
        auto opened = fe::FeStore::open(vellora::platform::linux_file_system(), [d = dir] { return d / "cache"; }, *database, dir / "root", dir / "trash");
        open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!opened.ok()) std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
        store.emplace(std::move(opened).value());
    }
    ~Library() {
        // The store goes before the database it was opened on, and both go before their files are
        // removed below.
        store.reset();
        database.reset();
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, so it does not throw out of
        // the destructor.
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and shared by the look-up benchmarks and main; destroyed at program
// exit.
Library& library() {
    static Library lib;
    return lib;
}

void BM_CacheBuild(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // build() is handed the list by move, so each pass needs a new one, made while the timer
        // is paused.
        auto list = nodes();
        fe::FeCache cache;
        state.ResumeTiming();
        cache.build(std::move(list));
        benchmark::DoNotOptimize(cache);
    }
}
BENCHMARK(BM_CacheBuild)->Unit(benchmark::kMillisecond);

void BM_GetById(benchmark::State& state) {
    auto& lib = library();
    int i = 0;
    // The remainder walks ids 100001 to 110000 in order and then starts again.
    for (auto _ : state) benchmark::DoNotOptimize(lib.store->cache->get(folder_id(1 + (i++ % kFolders))));
}
BENCHMARK(BM_GetById);

void BM_FolderPath(benchmark::State& state) {
    auto& lib = library();
    int i = 0;
    // Cost depends on depth, so the figure is a mix: over a full pass, 5393 of the 10000 folders
    // lie five levels down and the average depth is about 4.5.
    for (auto _ : state) benchmark::DoNotOptimize(fe::fe_impl::folder_path(*lib.store, folder_id(1 + (i++ % kFolders))));
}
BENCHMARK(BM_FolderPath);

void BM_ByRelativePath(benchmark::State& state) {
    auto& lib = library();
    std::vector<std::filesystem::path> paths;
    // Paths are worked out before the timed loop, so only the reverse look-up is measured. The
    // step of 97 gives 104 folders, from 1 to 9992, across all depths.
    for (int i = 1; i <= kFolders; i += 97) paths.push_back(*lib.store->cache->relative_path(folder_id(i)));
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(lib.store->cache->get_by_relative_path(paths[k++ % paths.size()]));
}
BENCHMARK(BM_ByRelativePath);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // This first call to library() does the slow fill, which keeps it out of the benchmark
    // timings.
    std::printf("store open with %d folders and %d entries: %.1f ms\n", kFolders, kEntries, library().open_ms);
    benchmark::RunSpecifiedBenchmarks();
    // Ratio of a path built by walking parent links to one hash look-up.
    auto time_of = [](auto&& f) {
        // 200000 calls are 20 full passes over the folders, so both measurements see the same ids
        // and the same mix of depths.
        const int n = 200000;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) f(i);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
    };
    auto& lib = library();
    const double get_ns = time_of([&](int i) { benchmark::DoNotOptimize(lib.store->cache->get(folder_id(1 + i % kFolders))); });
    const double path_ns = time_of([&](int i) { benchmark::DoNotOptimize(fe::fe_impl::folder_path(*lib.store, folder_id(1 + i % kFolders))); });
    std::printf("get: %.0f ns, folder_path: %.0f ns, ratio %.1f\n", get_ns, path_ns, path_ns / get_ns);
    benchmark::Shutdown();
    return 0;
}
