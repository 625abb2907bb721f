// Listing a folder of 100,000 entries page by page with the cursor statements:
// the query listing (cursor on the entry id) and the ranking window (entries
// below the last one shown). Prints the time of one page near the start, the
// middle and the end; the cost must not grow with the position.
//
// Then the library's folder listing (pages of 20 in every sort order): a page
// at the start, middle and end of a listing never listed before, the same
// pages once its order is kept, and the first page after a committed change
// (a rename) that the kept order takes in. The anchor is the plain way: every
// child loaded and sorted for each page.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/library/folder_listings.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/fe/sql_op.h"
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

// The listing the committed changes go to.
std::atomic<vellora::core::library::FolderListings*> g_listings{nullptr};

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
        auto opened = db::Database::open((dir / "main.db").string(), db::EventSender([](db::Event&& e) {
                                             if (auto* l = g_listings.load()) l->note(e);
                                             return true;
                                         }));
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
                // Keys in an order of their own, unlike the ids'.
                const std::uint64_t h = static_cast<std::uint64_t>(i) * 2654435761u % 1000003u;
                e.size = static_cast<std::int64_t>(h);
                e.rating = h % 7 == 0 ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(h % 6));
                e.metadata.json = R"({"image_height":)" + std::to_string(h % 997) + R"(,"image_width":)" +
                                  std::to_string(h % 1999) + "}";
                e.name = "file-" + std::to_string(h) + ".png";
                if (i % 1000 == 0) e.kind = db::EntryKind::Folder, e.name = "dir-" + std::to_string(h);
                else e.kind = db::EntryKind::File;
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

        // The library's listing in every sort order.
        using vellora::core::library::FolderListings;
        using vellora::core::library::ListingPage;
        constexpr std::uint64_t kListPage = 20;
        const std::uint64_t last_page = kEntries / kListPage;
        std::printf("\nlibrary listing, pages of %llu (median of %d; anchor: one page the plain way)\n",
                    static_cast<unsigned long long>(kListPage), kRepeat / 10);
        std::printf("first: a page of a listing never listed before (a fresh set of kept orders, median of 3), at\n"
                    "the start, middle and end; kept: the same pages once the listing is kept (median of %d);\n"
                    "changed: the middle page right after a committed rename (median of 9); unpinned listings\n"
                    "by an integer column with a covering index (id, size, rating) keep no order: their kept\n"
                    "pages are the index's pages again\n",
                    kRepeat / 10);
        std::printf("%-13s %-4s %3s %9s %9s %9s %9s %9s %9s %9s %10s\n", "sort by", "ord", "pin", "first st", "first mid",
                    "first end", "kept st", "kept mid", "kept end", "changed", "anchor");
        std::printf("%-13s %-4s %3s %9s %9s %9s %9s %9s %9s %9s %10s\n", "", "", "", "(ms)", "(ms)", "(ms)", "(us)", "(us)",
                    "(us)", "(us)", "(ms)");
        struct Order {
            const char* name;
            std::optional<db::SortBy> by;
        };
        const Order orders[] = {{"none", std::nullopt},          {"id", db::SortBy::Id},
                                {"ranking", db::SortBy::Ranking}, {"name", db::SortBy::Name},
                                {"size", db::SortBy::Size},       {"dimensions", db::SortBy::Dimensions},
                                {"rating", db::SortBy::Rating},   {"created_at", db::SortBy::CreatedAt},
                                {"updated_at", db::SortBy::UpdatedAt}, {"creation", db::SortBy::Creation},
                                {"modification", db::SortBy::Modification}};
        double worst = 0, worst_changed = 0, worst_first = 0, worst_first_plain = 0;
        const char* worst_first_what = "";
        int renamed = 0;
        for (const auto& o : orders) {
            for (auto dir_order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
                for (bool pin : {false, true}) {
                    ListingPage p{.parent_id = kFolder, .kind = fe::ChildKind::Any, .sort_by = o.by,
                                  .sort_order = dir_order, .pin_folders = pin, .page = 1, .limit = kListPage};
                    auto take = [&](FolderListings& listings, std::uint64_t page) {
                        p.page = page;
                        auto r = listings.page(database, p);
                        if (!r.ok()) die("listing page", r.error());
                        if (r->size() != kListPage) {
                            std::fprintf(stderr, "short page\n");
                            std::exit(1);
                        }
                        return r->front();
                    };
                    const std::uint64_t positions[3] = {1, last_page / 2, last_page};
                    // Never listed: each position from a fresh set of kept orders, the
                    // median of 3 (one when it takes over 50 ms: a whole folder read).
                    double first[3];
                    for (int k = 0; k < 3; ++k) {
                        std::vector<double> t;
                        for (int i = 0; i < 3 && (t.empty() || t[0] < 50); ++i) {
                            FolderListings fresh;
                            g_listings.store(&fresh);
                            const auto f0 = Clock::now();
                            take(fresh, positions[k]);
                            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
                            g_listings.store(nullptr);
                        }
                        std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
                        first[k] = t[t.size() / 2];
                        if (first[k] > worst_first) worst_first = first[k], worst_first_what = o.name;
                        if (!pin && first[k] > worst_first_plain) worst_first_plain = first[k];
                    }
                    FolderListings listings;
                    g_listings.store(&listings);
                    take(listings, last_page / 2);
                    double at[3];
                    int k = 0;
                    for (std::uint64_t page : positions) {
                        std::vector<double> t;
                        for (int i = 0; i < kRepeat / 10; ++i) {
                            const auto s0 = Clock::now();
                            take(listings, page);
                            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
                        }
                        std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
                        at[k++] = t[t.size() / 2];
                        worst = std::max(worst, t[t.size() / 2]);
                    }
                    // A rename committed, then the page in the middle: the kept order takes it in (median of 9).
                    double changed = 0;
                    {
                        std::vector<double> t;
                        for (int i = 0; i < 9; ++i) {
                            const std::int64_t id = kFirstId + 2 * (renamed++ * 7919 % kEntries);
                            auto r = fe::run(database, fe::op::UpdateEntryName{id, "renamed-" + std::to_string(renamed),
                                                                              db::DateTime(std::chrono::seconds(renamed))});
                            if (!r.ok()) die("rename", r.error());
                            const auto c0 = Clock::now();
                            take(listings, last_page / 2);
                            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
                        }
                        std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
                        changed = t[t.size() / 2];
                        worst_changed = std::max(worst_changed, changed);
                    }
                    g_listings.store(nullptr);
                    // The anchor, once per key (asc, unpinned): load every child, sort, slice.
                    double plain = -1;
                    if (dir_order == db::SortOrder::Asc && !pin) {
                        const auto a0 = Clock::now();
                        auto all = fe::find_children(database, kFolder, fe::ChildKind::Any);
                        if (!all.ok()) die("find_children", all.error());
                        db::sort::order_entries(*all, o.by, dir_order);
                        std::vector<std::int64_t> ids;
                        for (std::uint64_t i = (last_page / 2 - 1) * kListPage; i < last_page / 2 * kListPage; ++i)
                            ids.push_back((*all)[i].id);
                        plain = std::chrono::duration<double, std::milli>(Clock::now() - a0).count();
                    }
                    std::printf("%-13s %-4s %3s %9.2f %9.2f %9.2f %9.1f %9.1f %9.1f %9.1f", o.name,
                                dir_order == db::SortOrder::Asc ? "asc" : "desc", pin ? "yes" : "no", first[0], first[1],
                                first[2], at[0], at[1], at[2], changed);
                    if (plain >= 0) std::printf(" %10.1f", plain);
                    std::printf("\n");
                }
            }
        }
        std::printf("slowest never-listed page: %.2f ms (%s), unpinned %.2f ms; slowest kept page: %.1f us; "
                    "slowest first page after a change: %.1f us (target <= 5000 us)\n",
                    worst_first, worst_first_what, worst_first_plain, worst, worst_changed);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
