// Listing a folder of 100,000 entries page by page with the cursor statements:
// the query listing (cursor on the entry id) and the ranking window (entries
// below the last one shown). Prints the time of one page near the start, the
// middle and the end; with no index added, the cost must not grow with the
// position.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/entry_writes.h"

namespace db = vellora::core::db;
namespace fe = vellora::core::db::fe;
namespace query = vellora::core::query;
using vellora::Result;
using vellora::core::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 100000;
constexpr int kPage = 100;
constexpr int kRepeat = 200;
constexpr std::int64_t kFolder = 20000;
constexpr std::int64_t kFirstId = 100000;

[[noreturn]] void die(const char* what, const Error& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.message().c_str());
    std::exit(1);
}

// Median microseconds of `f` over kRepeat runs.
template <class F>
double median_us(F f) {
    std::vector<double> t;
    for (int i = 0; i < kRepeat; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("vl_pages_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    {
        auto opened = db::Database::open((dir / "main.db").string(), std::nullopt);
        if (!opened.ok()) die("open", opened.error());
        db::Database database = std::move(opened).value();
        // Other folders' entries interleave in id order, as in a real library.
        auto filled = database.execute<int>([](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
            db::Entry e = db::Entry::make_new();
            e.id = kFolder;
            e.parent_id = db::ROOT_ID;
            e.name = "big";
            e.kind = db::EntryKind::Folder;
            VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
            e.kind = db::EntryKind::File;
            for (int i = 0; i < kEntries * 2; ++i) {
                e.id = kFirstId + i;
                e.parent_id = i % 2 == 0 ? kFolder : db::ROOT_ID;
                e.name = "file-" + std::to_string(i) + ".png";
                e.ranking = static_cast<std::int64_t>(i) * 1000;
                VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
            }
            return 0;
        });
        if (!filled.ok()) die("fill", filled.error());
        if (auto c = database.commit(); !c.ok()) die("commit", c.error());

        // The cursor (last id, last ranking) of the page that starts at `pos`.
        auto id_cursor = [](int pos) { return kFirstId + 2 * static_cast<std::int64_t>(pos) - 2; };
        auto rank_cursor = [](int pos) { return (2 * static_cast<std::int64_t>(pos) - 2) * 1000; };

        std::printf("folder of %d entries, pages of %d (median of %d)\n", kEntries, kPage, kRepeat);
        std::printf("%-10s %22s %22s\n", "page at", "query cursor (us)", "ranking window (us)");
        for (int pos : {1, kEntries / 2, kEntries - kPage}) {
            std::size_t rows_a = 0, rows_b = 0;
            double a = median_us([&] {
                query::Query q;
                q.collection = query::Collection::folder(kFolder);
                q.limit = kPage;
                q.cursor = id_cursor(pos);
                auto r = fe::query_entries(database, q);
                if (!r.ok()) die("query_entries", r.error());
                rows_a = r->size();
            });
            double b = median_us([&] {
                auto r = database.with_connection<std::vector<db::Entry>>([&](db::sqlite::Connection& c) {
                    return fe::entries::fetch_entries_below_with_conn(c, kFolder, rank_cursor(pos), kPage);
                });
                if (!r.ok()) die("entries below", r.error());
                rows_b = r->size();
            });
            std::printf("%-10d %16.1f (%3zu) %16.1f (%3zu)\n", pos, a, rows_a, b, rows_b);
        }

        // The whole folder, page after page.
        const auto t0 = Clock::now();
        std::optional<std::int64_t> cursor;
        std::size_t total = 0, pages = 0;
        while (true) {
            query::Query q;
            q.collection = query::Collection::folder(kFolder);
            q.limit = kPage;
            q.cursor = cursor;
            auto r = fe::query_entries(database, q);
            if (!r.ok()) die("query_entries", r.error());
            if (r->empty()) break;
            total += r->size();
            ++pages;
            cursor = r->back().first;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("whole folder by query cursor: %zu entries in %zu pages, %.1f ms (%.1f us/page)\n", total, pages, ms,
                    ms * 1000 / static_cast<double>(pages));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
