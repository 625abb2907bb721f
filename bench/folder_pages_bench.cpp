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
//
// Then the all-files listing by a key other than the id: the same kept pages
// and pages after a rename, against the way before (every entry outside the
// trash read and sorted for each page) and SQLite's ORDER BY from an index.
//
// Usage: vl_folder_pages_bench [entries] [first]: `entries` sizes the folder
// (100,000 by default); `first` times only the page of a listing never listed
// before, unpinned, at the start, past 100,000 rows, the middle and the end,
// for every order, each beside SQLite's ORDER BY <column>, id LIMIT/OFFSET
// from an index on (parent_id, <column>, id) the bench makes for it afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <cstdlib>
#include <vector>

#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/errors.h"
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

// Children of the timed folder. It is not const because main may replace it from the command line,
// before anything is built. The fill creates twice this many entries, since every second one goes
// to the root instead, so id arithmetic elsewhere steps by 2 for the folder and by 1 for all
// files.
int kEntries = 100000;
// Page size of the cursor statements only; the listing sections use their own kListPage of 20.
constexpr int kPage = 100;
// Runs per median for the cursor statements. The kept listing pages use a tenth of it, so 20 runs.
constexpr int kRepeat = 200;
// Never-listed all-files pages taken per key, each from a fresh order.
constexpr int kFreshFirsts = 7;
// Must stay outside the range of ids starting at kFirstId, or the folder's own row would clash
// with a child's.
constexpr std::int64_t kFolder = 20000;
// Entry number i of the fill gets id kFirstId + i. The cursors and the renames compute ids from
// this rule instead of looking them up, so the fill must keep ids dense and in this order.
constexpr std::int64_t kFirstId = 100000;

// The listing the committed changes go to.
std::atomic<vellora::core::library::FolderListings*> g_listings{nullptr};

// Never returns, so callers can use a result right after their ok() check without an else branch.
// The exit status of 1 tells a failed run from a finished one.
[[noreturn]] void die(const char* what, const Error& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.message().c_str());
    std::exit(1);
}

// Median microseconds of `f` over kRepeat runs.
template <class F>
double median_us(F f) {
    // The first, cold run counts like the others; taking the median rather than the mean keeps one
    // slow run from moving the figure.
    std::vector<double> t;
    for (int i = 0; i < kRepeat; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Only the middle element has to land in its sorted place, so a full sort is not needed. With
    // 200 samples index 100 is read, the upper of the two middle values.
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

// One row of the first_pages table. An empty `by` asks the listing for no sort key at all; a null
// `column` means the row gets no peer index and no peer figure.
struct SortKey {
    const char* name;
    std::optional<db::SortBy> by;
    const char* column;  // the peer's ORDER BY column, none where it lies in the metadata
};

// The page of a never-listed listing at several positions, beside SQLite's
// answer from an index holding the order.
void first_pages(db::Database& database) {
    using vellora::core::library::FolderListings;
    using vellora::core::library::ListingPage;
    constexpr std::uint64_t kListPage = 20;
    // Rounds down, so a remainder that does not fill a page is left out and the last page timed is
    // a full one: 100,000 entries give page 5,000, which starts at row 99,980.
    const std::uint64_t last_page = static_cast<std::uint64_t>(kEntries) / kListPage;
    std::vector<std::uint64_t> positions = {1};
    // Pages count from 1, so page 5,001 is the one that starts at row 100,000. For 1,000,000
    // entries the list becomes pages 1, 5,001, 25,000 and 50,000; at the default size this entry
    // is left out and there are three.
    if (kEntries > 100000) positions.push_back(100000 / kListPage + 1);
    positions.push_back(last_page / 2);
    positions.push_back(last_page);
    // "none" borrows the ranking column for its peer, so it and "ranking" are compared with the
    // same SQLite index.
    const SortKey keys[] = {{"none", std::nullopt, "ranking"},         {"id", db::SortBy::Id, "id"},
                            {"ranking", db::SortBy::Ranking, "ranking"}, {"name", db::SortBy::Name, "name"},
                            {"size", db::SortBy::Size, "size"},          {"dimensions", db::SortBy::Dimensions, nullptr},
                            {"rating", db::SortBy::Rating, "rating"},    {"created_at", db::SortBy::CreatedAt, "created_at"},
                            {"updated_at", db::SortBy::UpdatedAt, "updated_at"},
                            {"creation", db::SortBy::Creation, nullptr}, {"modification", db::SortBy::Modification, nullptr}};
    std::printf("folder of %d entries: never-listed page of %llu, unpinned (ms; pages at rows", kEntries,
                static_cast<unsigned long long>(kListPage));
    for (auto pos : positions) std::printf(" %llu", static_cast<unsigned long long>((pos - 1) * kListPage));
    std::printf(")\n");
    // Milliseconds by [direction][position], direction 0 being ascending and 1 descending. The
    // second bound is 4 because `positions` never holds more than four pages; another position
    // needs a larger bound here.
    struct Figures {
        double ours[2][4];
        double peer[2][4];
    };
    std::vector<Figures> figs(std::size(keys));
    double worst = 0;
    const char* worst_what = "";
    for (std::size_t k = 0; k < std::size(keys); ++k) {
        for (int d = 0; d < 2; ++d) {
            for (std::size_t j = 0; j < positions.size(); ++j) {
                ListingPage p{.parent_id = kFolder, .kind = fe::ChildKind::Any, .sort_by = keys[k].by,
                              .sort_order = d == 0 ? db::SortOrder::Asc : db::SortOrder::Desc, .pin_folders = false,
                              .page = positions[j], .limit = kListPage};
                // A new object for every sample, so that no order kept by an earlier sample can
                // shorten this one. It is registered before the call, so changes reported
                // meanwhile go to the object being timed.
                FolderListings fresh;
                g_listings.store(&fresh);
                const auto f0 = Clock::now();
                auto r = fresh.page(database, p);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
                // Must come before `fresh` goes out of scope at the end of this round: the event
                // callback follows this pointer, and a stale one would reach a destroyed object.
                g_listings.store(nullptr);
                if (!r.ok()) die("listing page", r.error());
                figs[k].ours[d][j] = ms;
                if (ms > worst) worst = ms, worst_what = keys[k].name;
            }
        }
    }
    // The peer's indexes, made once ours are timed so that they change none of our plans.
    for (const auto& key : keys) {
        if (!key.column) continue;
        // Equality on parent_id followed by the sort column and id lets SQLite read rows already
        // in the wanted order, without a sort step. IF NOT EXISTS matters because the ranking
        // column comes up twice in `keys`.
        const std::string sql = std::string("CREATE INDEX IF NOT EXISTS bench_peer_") + key.column +
                                " ON entries(parent_id, " + key.column + ", id)";
        auto made = database.with_connection<int>([&](db::sqlite::Connection& c) -> Result<int, Error> {
            auto st = c.prepare(sql);
            if (!st.ok()) return vellora::err(db::sql_error(st.error()));
            auto r = st->step();
            if (!r.ok()) return vellora::err(db::sql_error(r.error()));
            return 0;
        });
        if (!made.ok()) die("peer index", made.error());
    }
    for (std::size_t k = 0; k < std::size(keys); ++k) {
        for (int d = 0; d < 2; ++d) {
            for (std::size_t j = 0; j < positions.size(); ++j) {
                // Set before the skip below, so keys without a column keep a value no timing can
                // have. The printing loop turns any negative figure into a dash.
                figs[k].peer[d][j] = -1;
                if (!keys[k].column) continue;
                const std::string col = keys[k].column;
                // INDEXED BY makes the statement fail to prepare if that index cannot be used, so
                // a figure can never come from another plan unnoticed. Descending order reverses
                // id as well, which makes it the exact backward walk of the index.
                const std::string sql = "SELECT id FROM entries INDEXED BY bench_peer_" + col +
                                        " WHERE parent_id = ?1 ORDER BY " + col + (d ? " DESC, id DESC" : ", id") +
                                        " LIMIT ?2 OFFSET ?3";
                // The time covers preparing, binding and reading the rows, not only the stepping.
                // OFFSET makes SQLite walk over the skipped rows, so unlike a cursor its cost
                // grows with the position.
                const auto p0 = Clock::now();
                auto r = database.with_connection<std::size_t>([&](db::sqlite::Connection& c) -> Result<std::size_t, Error> {
                    auto st = c.prepare(sql);
                    if (!st.ok()) return vellora::err(db::sql_error(st.error()));
                    st->bind_all(kFolder, static_cast<std::int64_t>(kListPage),
                                 static_cast<std::int64_t>((positions[j] - 1) * kListPage));
                    std::size_t n = 0;
                    // Rows are only counted, but each has to be stepped to, because SQLite
                    // produces rows one at a time and a page not read to its end would be timed
                    // short.
                    while (true) {
                        auto has = st->step();
                        if (!has.ok()) return vellora::err(db::sql_error(has.error()));
                        if (!*has) break;
                        ++n;
                    }
                    return n;
                });
                if (!r.ok()) die("peer page", r.error());
                figs[k].peer[d][j] = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
            }
        }
    }
    for (std::size_t k = 0; k < std::size(keys); ++k) {
        for (int d = 0; d < 2; ++d) {
            std::printf("%-13s %-4s ours", keys[k].name, d ? "desc" : "asc");
            for (std::size_t j = 0; j < positions.size(); ++j) std::printf(" %9.2f", figs[k].ours[d][j]);
            std::printf("   peer");
            for (std::size_t j = 0; j < positions.size(); ++j) {
                if (figs[k].peer[d][j] < 0) std::printf(" %9s", "-");
                else std::printf(" %9.2f", figs[k].peer[d][j]);
            }
            std::printf("\n");
        }
    }
    // The target is only printed beside the result; missing it changes neither the output format
    // nor the exit status.
    std::printf("slowest never-listed page: %.2f ms (%s); target <= %s ms\n", worst, worst_what,
                kEntries <= 100000 ? "30" : "300");
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and becomes 1,000, the lower limit. That minimum keeps
    // every position valid: pages 1, 25 and 50 of the listing, and a last cursor position of 900.
    if (argc > 1) kEntries = std::max(1000, std::atoi(argv[1]));
    // Read from the second argument only, so this mode needs the entry count spelled out before
    // it.
    const bool first_only = argc > 2 && std::string(argv[2]) == "first";
    // The random suffix gives each run a directory of its own, so a database left by another run
    // is not opened by mistake.
    const auto dir = std::filesystem::temp_directory_path() / ("vl_pages_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    {
        // Runs for the database's events and passes each to whichever listing is registered at
        // that moment. With none registered, as during the fill, the event is dropped and the
        // callback still returns true. A listing must therefore be registered before the changes
        // it is expected to take in.
        auto opened = db::Database::open(*vellora::platform::linux_file_system(), (dir / "main.db").string(), db::EventSender([](db::Event&& e) {
                                             if (auto* l = g_listings.load()) l->note(e);
                                             return true;
                                         }));
        if (!opened.ok()) die("open", opened.error());
        db::Database database = std::move(opened).value();
        // Other folders' entries interleave in id order, as in a real library.
        auto filled = database.execute<int>([](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
            // One Entry is reused for the folder and all the children, so whatever an iteration
            // does not set again carries over from the one before.
            db::Entry e = db::Entry::make_new();
            e.id = kFolder;
            e.parent_id = db::ROOT_ID;
            e.name = "big";
            e.kind = db::EntryKind::Folder;
            // The folder's row goes in before the children that name it as their parent.
            VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
            e.kind = db::EntryKind::File;
            for (int i = 0; i < kEntries * 2; ++i) {
                e.id = kFirstId + i;
                // Even numbers go to the folder, odd ones to the root, so the folder's n-th child
                // (from 0) has id kFirstId + 2n. Both id_cursor and the folder renames rely on
                // this.
                e.parent_id = i % 2 == 0 ? kFolder : db::ROOT_ID;
                e.name = "file-" + std::to_string(i) + ".png";
                // Ranking rises with the id, in steps of 1,000, so both cursors can be computed
                // from the same position.
                e.ranking = static_cast<std::int64_t>(i) * 1000;
                // Keys in an order of their own, unlike the ids'.
                const std::uint64_t h = static_cast<std::uint64_t>(i) * 2654435761u % 1000003u;
                // The mixed number h stays below 1,000,003 and is distinct for every entry until i
                // reaches that value. Entry 1 gives h = 427,799, hence size 427,799, rating 5,
                // height 86 and width 13, while its neighbour, entry 2, has size 855,598.
                e.size = static_cast<std::int64_t>(h);
                // At most six ratings plus entries with none, so a rating order consists of long
                // runs of equal keys and leans on the id to settle them.
                e.rating = h % 7 == 0 ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(h % 6));
                e.metadata.json = R"({"image_height":)" + std::to_string(h % 997) + R"(,"image_width":)" +
                                  std::to_string(h % 1999) + "}";
                e.name = "file-" + std::to_string(h) + ".png";
                // Every thousandth entry is a folder. Those numbers are all even, so the
                // subfolders all land in the big folder, 200 of them by default, which gives the
                // pinned listings something to pin. The else branch has to set the kind back
                // because `e` is reused.
                if (i % 1000 == 0) e.kind = db::EntryKind::Folder, e.name = "dir-" + std::to_string(h);
                else e.kind = db::EntryKind::File;
                VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
            }
            return 0;
        });
        if (!filled.ok()) die("fill", filled.error());
        // Everything timed below reads committed data; the fill itself is not part of any figure.
        if (auto c = database.commit(); !c.ok()) die("commit", c.error());
        if (first_only) {
            first_pages(database);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            return 0;
        }

        // The cursor (last id, last ranking) of the page that starts at `pos`.
        auto id_cursor = [](int pos) { return kFirstId + 2 * static_cast<std::int64_t>(pos) - 2; };
        // The ranking of the same child that id_cursor names: for pos 50,000 it is 99,998 × 1,000
        // = 99,998,000. Both statements thus start from the same place in the folder.
        auto rank_cursor = [](int pos) { return (2 * static_cast<std::int64_t>(pos) - 2) * 1000; };

        std::printf("folder of %d entries, pages of %d (median of %d)\n", kEntries, kPage, kRepeat);
        std::printf("%-10s %22s %22s\n", "page at", "query cursor (us)", "ranking window (us)");
        // Positions 1, 50,000 and 99,900 by default. The last leaves exactly kPage children after
        // the cursor, so all three pages can be full; the row counts printed in brackets show
        // whether they were.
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
        // Empty for the first page, which therefore starts with the folder's first child.
        std::optional<std::int64_t> cursor;
        std::size_t total = 0, pages = 0;
        while (true) {
            query::Query q;
            q.collection = query::Collection::folder(kFolder);
            q.limit = kPage;
            q.cursor = cursor;
            auto r = fe::query_entries(database, q);
            if (!r.ok()) die("query_entries", r.error());
            // The end is found only by asking for a page that comes back empty. With 100,000
            // children in pages of 100 that is 1,001 queries for 1,000 counted pages, and the
            // extra one is inside the measured time.
            if (r->empty()) break;
            total += r->size();
            ++pages;
            // Each row is an (id, parent) pair, and the last id shown is where the next page
            // resumes.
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
                    // Shared by every `take` of this table row, which changes only the page
                    // number; key, direction and pinning stay fixed.
                    ListingPage p{.parent_id = kFolder, .kind = fe::ChildKind::Any, .sort_by = o.by,
                                  .sort_order = dir_order, .pin_folders = pin, .page = 1, .limit = kListPage};
                    auto take = [&](FolderListings& listings, std::uint64_t page) {
                        p.page = page;
                        auto r = listings.page(database, p);
                        if (!r.ok()) die("listing page", r.error());
                        // A short page would be quicker and spoil the comparison, so it ends the
                        // run. Every page asked for lies at or before last_page, which was rounded
                        // down, so a full one is expected. The check also makes front() below
                        // valid on the result.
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
                        // Only the first sample is looked at: at 50 ms or more it stands alone,
                        // otherwise all three are taken. The median index is then 0 or 1.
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
                        // The name printed with the slowest page goes with the overall maximum,
                        // pinned listings included; this second maximum covers the unpinned ones
                        // alone.
                        if (!pin && first[k] > worst_first_plain) worst_first_plain = first[k];
                    }
                    FolderListings listings;
                    g_listings.store(&listings);
                    // An untimed page first, so whatever the listing builds on first use is not
                    // charged to the kept figures.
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
                            // Doubling keeps the id on an even number, so the renamed entry is
                            // always a child of the big folder. The multiplier scatters the picks:
                            // counts 0, 1 and 13 give ids 100000, 115838 and 105894. `renamed` is
                            // never reset, so no new name is used twice, and the names stay
                            // changed for the following rows.
                            const std::int64_t id = kFirstId + 2 * (renamed++ * 7919 % kEntries);
                            auto r = fe::run(database, fe::op::UpdateEntryName{id, "renamed-" + std::to_string(renamed),
                                                                              db::DateTime(std::chrono::seconds(renamed))});
                            if (!r.ok()) die("rename", r.error());
                            // Started after the rename has returned, so the figure is the cost of
                            // the next page, not of the write.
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
                        // Sorts in place all the children just loaded, and the loop below then
                        // picks out the 20 rows of the middle page, 49,980 to 49,999 by default.
                        // Loading and sorting are the same for any page, so one position is
                        // enough.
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

        // The all-files listing: every entry outside the trash (the folder's and
        // the root's, 200,000), pages of 20 by a key other than the id.
        using vellora::core::library::AllFilesPage;
        // The same test is given to the listing and to the "before" way, so both leave out the
        // same entries. The fill itself places entries only in the root and the big folder.
        const auto in_trash = [](std::int64_t parent) { return parent == db::TRASH_ID; };
        // Both parents' entries count here, so 200,000 entries give 10,000 pages. It also rounds
        // down, which keeps the last page full.
        const std::uint64_t all_last = 2 * kEntries / kListPage;
        std::printf("\nall-files listing of %d entries, pages of %llu: first = a fresh set of kept orders (read and\n"
                    "sorted once; one sample, and the median of %d such, each a fresh order), kept = the same pages once kept (median of %d), changed = the middle page right\n"
                    "after a committed rename (median of 9), before = one page the way it was (every entry outside\n"
                    "the trash read and sorted), peer = SQLite's ORDER BY <key>, id LIMIT/OFFSET from an index\n"
                    "(size only: the bench adds one on (size, id, parent_id) for it; median of 9)\n",
                    2 * kEntries, static_cast<unsigned long long>(kListPage), kFreshFirsts, kRepeat / 10);
        std::printf("%-13s %-4s %9s %9s %9s %9s %9s %9s %10s %9s %9s %9s\n", "sort by", "ord", "first mid", "first med",
                    "kept st", "kept mid", "kept end", "changed", "before", "peer st", "peer mid", "peer end");
        std::printf("%-13s %-4s %9s %9s %9s %9s %9s %9s %10s %9s %9s %9s\n", "", "", "(ms)", "(ms)", "(us)", "(us)", "(us)",
                    "(us)", "(ms)", "(us)", "(us)", "(us)");
        // Takes its own copy, because nth_element shuffles the samples. The vector must not be
        // empty.
        auto median_of = [](std::vector<double> t) {
            std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
            return t[t.size() / 2];
        };
        // Every row has a key: `*o.by` is read without a check below, so an entry with
        // std::nullopt must not be added here.
        const Order all_orders[] = {{"name", db::SortBy::Name},           {"size", db::SortBy::Size},
                                    {"dimensions", db::SortBy::Dimensions}, {"rating", db::SortBy::Rating},
                                    {"created_at", db::SortBy::CreatedAt}, {"modification", db::SortBy::Modification}};
        double all_worst = 0, all_worst_changed = 0, all_worst_first = 0, all_worst_first_median = 0;
        for (const auto& o : all_orders) {
            for (auto dir_order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
                AllFilesPage p{.type = query::EntryType::All, .sort_by = *o.by, .sort_order = dir_order, .page = 1,
                               .limit = kListPage};
                auto take = [&](FolderListings& listings, std::uint64_t page) {
                    p.page = page;
                    auto r = listings.all_files_page(database, p, in_trash);
                    if (!r.ok()) die("all-files page", r.error());
                    if (r->size() != kListPage) {
                        std::fprintf(stderr, "short all-files page\n");
                        std::exit(1);
                    }
                    return r->front();
                };
                // Each sample a listing never listed before: a fresh set of kept orders.
                std::vector<double> firsts;
                for (int i = 0; i < kFreshFirsts; ++i) {
                    FolderListings fresh;
                    g_listings.store(&fresh);
                    const auto f0 = Clock::now();
                    take(fresh, all_last / 2);
                    firsts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
                    g_listings.store(nullptr);
                }
                // The first sample is reported on its own next to the median of all seven, so a
                // cold start stays visible. Since median_of works on a copy, `firsts` keeps its
                // order.
                const double first = firsts.front(), first_median = median_of(firsts);
                all_worst_first = std::max(all_worst_first, first);
                all_worst_first_median = std::max(all_worst_first_median, first_median);
                FolderListings listings;
                // Registered before the first page and kept so through the renames below,
                // otherwise the listing would not hear of them and the changed figure would mean
                // nothing.
                g_listings.store(&listings);
                take(listings, all_last / 2);
                double at[3];
                int k = 0;
                for (std::uint64_t page : {std::uint64_t{1}, all_last / 2, all_last}) {
                    std::vector<double> t;
                    for (int i = 0; i < kRepeat / 10; ++i) {
                        const auto s0 = Clock::now();
                        take(listings, page);
                        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
                    }
                    at[k] = median_of(t);
                    // The increment sits in the last use, so this line and the one above it work
                    // on the same slot.
                    all_worst = std::max(all_worst, at[k++]);
                }
                std::vector<double> t;
                for (int i = 0; i < 9; ++i) {
                    // No doubling here, unlike in the folder table: any of the 200,000 entries may
                    // be picked, from either parent. The count goes on from the folder table's 396
                    // renames, so the first pick is offset 396 × 7919 mod 200,000 = 135,924, id
                    // 235924.
                    const std::int64_t id = kFirstId + (renamed++ * 7919 % (2 * kEntries));
                    auto r = fe::run(database, fe::op::UpdateEntryName{id, "renamed-" + std::to_string(renamed),
                                                                      db::DateTime(std::chrono::seconds(renamed))});
                    if (!r.ok()) die("rename", r.error());
                    const auto c0 = Clock::now();
                    take(listings, all_last / 2);
                    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
                }
                const double changed = median_of(t);
                all_worst_changed = std::max(all_worst_changed, changed);
                g_listings.store(nullptr);
                // Before: every entry outside the trash by id pages, loaded, sorted, sliced (asc only).
                double before = -1;
                if (dir_order == db::SortOrder::Asc) {
                    const auto b0 = Clock::now();
                    std::vector<std::int64_t> ids;
                    query::Query q;
                    q.collection = query::Collection::all();
                    q.limit = 10000;
                    while (true) {
                        auto r = fe::query_entries(database, q);
                        if (!r.ok()) die("query_entries", r.error());
                        if (r->empty()) break;
                        for (const auto& [id, parent] : *r)
                            if (!in_trash(parent)) ids.push_back(id);
                        // Moves on from the last row read, not the last id kept; a page made up
                        // entirely of trashed entries would otherwise be asked for again and
                        // again.
                        q.cursor = r->back().first;
                    }
                    auto all = fe::load_entries_by_ids(database, ids);
                    if (!all.ok()) die("load_entries_by_ids", all.error());
                    // Puts the entries in id order whatever order the load returned them in. The
                    // stable sort that follows then leaves entries with equal keys in ascending
                    // id, the same tie-break as the peer's ORDER BY <key>, id. It matters most for
                    // rating, where thousands share a value.
                    std::sort(all->begin(), all->end(), [](const db::Entry& a, const db::Entry& b) { return a.id < b.id; });
                    std::stable_sort(all->begin(), all->end(), [by = *o.by](const db::Entry& a, const db::Entry& b) {
                        return db::sort::entry_less(by, a, b);
                    });
                    std::vector<std::int64_t> page_ids;
                    for (std::uint64_t i = (all_last / 2 - 1) * kListPage; i < all_last / 2 * kListPage; ++i)
                        page_ids.push_back((*all)[i].id);
                    before = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
                }
                double peer[3] = {-1, -1, -1};
                // The other keys get no peer, and their three figures stay at -1 and are not
                // printed.
                if (o.by == db::SortBy::Size) {
                    auto made = database.with_connection<int>([](db::sqlite::Connection& c) -> Result<int, Error> {
                        // The first two columns give the order. Having parent_id in the index too
                        // lets SQLite test the WHERE clause and return the id from the index
                        // alone, without visiting the table row. The block runs for both
                        // directions, hence IF NOT EXISTS.
                        auto st = c.prepare("CREATE INDEX IF NOT EXISTS bench_all_size ON entries(size, id, parent_id)");
                        if (!st.ok()) return vellora::err(db::sql_error(st.error()));
                        auto r = st->step();
                        if (!r.ok()) return vellora::err(db::sql_error(r.error()));
                        return 0;
                    });
                    if (!made.ok()) die("peer index", made.error());
                    // Descending turns both columns round, so the one index serves both
                    // directions, read forwards or backwards.
                    const std::string sql = dir_order == db::SortOrder::Asc
                                                ? "SELECT id FROM entries WHERE parent_id <> 2 ORDER BY size, id LIMIT ?1 OFFSET ?2"
                                                : "SELECT id FROM entries WHERE parent_id <> 2 ORDER BY size DESC, id DESC "
                                                  "LIMIT ?1 OFFSET ?2";
                    int j = 0;
                    for (std::uint64_t page : {std::uint64_t{1}, all_last / 2, all_last}) {
                        std::vector<double> pt;
                        for (int i = 0; i < 9; ++i) {
                            const auto p0 = Clock::now();
                            // The statement is prepared anew in each of the nine runs, so its
                            // preparation is part of every sample. For the last page the offset is
                            // 9,999 × 20 = 199,980 rows to step over.
                            auto r = database.with_connection<std::size_t>(
                                [&](db::sqlite::Connection& c) -> Result<std::size_t, Error> {
                                    auto st = c.prepare(sql);
                                    if (!st.ok()) return vellora::err(db::sql_error(st.error()));
                                    st->bind_all(static_cast<std::int64_t>(kListPage),
                                                 static_cast<std::int64_t>((page - 1) * kListPage));
                                    std::size_t n = 0;
                                    while (true) {
                                        auto has = st->step();
                                        if (!has.ok()) return vellora::err(db::sql_error(has.error()));
                                        if (!*has) break;
                                        ++n;
                                    }
                                    return n;
                                });
                            if (!r.ok()) die("peer page", r.error());
                            pt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - p0).count());
                        }
                        peer[j++] = median_of(pt);
                    }
                }
                std::printf("%-13s %-4s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f", o.name,
                            dir_order == db::SortOrder::Asc ? "asc" : "desc", first, first_median, at[0], at[1], at[2],
                            changed);
                // The blank padding keeps the columns in line for the descending rows, which have
                // no "before" figure but may have peer figures after it.
                if (before >= 0) std::printf(" %10.1f", before); else std::printf(" %10s", "");
                if (peer[0] >= 0) std::printf(" %9.1f %9.1f %9.1f", peer[0], peer[1], peer[2]);
                std::printf("\n");
            }
        }
        std::printf("all files: slowest never-listed page %.2f ms (one sample), %.2f ms (median of %d); target <= %s ms; "
                    "slowest kept page %.1f us; slowest first page after a change %.1f us\n",
                    all_worst_first, all_worst_first_median, kFreshFirsts, kEntries <= 100000 ? "30" : "300", all_worst,
                    all_worst_changed);
    }
    // The block above has ended, so the database object is destroyed before its files are deleted.
    // The error_code overload keeps a failed cleanup from throwing, and its result is ignored: the
    // figures are already printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
