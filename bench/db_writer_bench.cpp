// Writer figures: 100,000 single-row inserts sent as operations through the
// database writer, against the anchor: a plain sqlite3 C loop doing exactly
// the writer's work (statement prepared once, a savepoint per row, COMMIT
// every 500 rows, the same pragmas). The writer is measured with 1 and 4
// senders, sending one operation at a time, many at once, and streamed (sent
// without waiting for each), as an
// unconfirmed stream (answered once run) and as confirmed writes from 1, 4 and
// 16 clients (answered after their COMMIT). Also CreateEntry through the
// writer, one at a time and streamed, against the same INSERT done plainly
// (the rows in folders of their own, so that each looks up its parent as in
// an import), and against that INSERT with the writer's own page cache.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/setup.h"

#include <sqlite3.h>

namespace db = vellora::core::db;
namespace fe = vellora::core::db::fe;
using vellora::Result;
using vellora::core::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 100000;
constexpr const char* kTable = "CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
constexpr const char* kInsert = "INSERT INTO bench_rows (id, v) VALUES (?, ?)";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using vellora::test_support::TempDir;

db::Database open_db(const std::filesystem::path& file) {
    auto d = db::Database::open(*vellora::platform::linux_file_system(), file.string(), std::nullopt);
    if (!d.ok()) {
        std::fprintf(stderr, "open failed: %s\n", d.error().message().c_str());
        std::exit(1);
    }
    return std::move(d).value();
}

void check(const Result<void, Error>& r, const char* what) {
    if (!r.ok()) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
}

Result<void, Error> insert_row(db::sqlite::Connection& c, std::int64_t id) {
    auto st = c.prepare(kInsert);
    if (!st.ok()) return vellora::err(db::sql_error(st.error()));
    st->bind_all(id, std::string("row-") + std::to_string(id));
    auto n = st->execute();
    if (!n.ok()) return vellora::err(db::sql_error(n.error()));
    return {};
}

db::Database open_with_table(const std::filesystem::path& file) {
    db::Database database = open_db(file);
    auto made = database.execute<int>([](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
        if (auto r = c.exec(kTable); !r.ok()) return vellora::err(db::sql_error(r.error()));
        return 0;
    });
    if (!made.ok()) check(vellora::err(std::move(made).error()), "create table");
    return database;
}

// The ids in the order the writer ran them, when recorded: operations run
// one at a time under the writer's lock, so the list needs no lock of its own.
std::vector<std::int64_t>* ran_order = nullptr;

auto insert_op(std::int64_t id) {
    return [id](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
        VL_TRY(insert_row(c, id));
        if (ran_order) ran_order->push_back(id);
        return 0;
    };
}
using InsertOp = decltype(insert_op(0));

constexpr int kStreamed = -1;

// `rows` rows through the writer, `senders` threads each sending its share:
// one operation at a time, `batch` at once, or streamed (kStreamed).
double through_writer(int senders, db::Confirm confirm, int batch = 1, int rows = kRows,
                      std::vector<std::int64_t>* order = nullptr) {
    TempDir dir;
    if (order) {
        order->clear();
        order->reserve(static_cast<std::size_t>(rows));
    }
    ran_order = order;
    db::Database database = open_with_table(dir.path() / "main.db");
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            if (batch == kStreamed) {
                db::Database::Stream<int, InsertOp> stream(
                    database, [](Result<int, Error> r) { check(r.ok() ? Result<void, Error>() : vellora::err(std::move(r).error()), "insert"); },
                    confirm);
                for (int i = s; i < rows; i += senders) stream.send(insert_op(i + 1));
                return;
            }
            std::vector<InsertOp> ops;
            for (int i = s; i < rows; i += senders) {
                if (batch <= 1) {
                    auto r = database.execute<int>(insert_op(i + 1), confirm);
                    if (!r.ok()) check(vellora::err(std::move(r).error()), "insert");
                    continue;
                }
                ops.push_back(insert_op(i + 1));
                if (static_cast<int>(ops.size()) == batch || i + senders >= rows) {
                    for (auto& r : database.execute_all<int>(std::move(ops), confirm))
                        if (!r.ok()) check(vellora::err(std::move(r).error()), "insert");
                    ops.clear();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    check(database.commit(), "commit");
    const double ms = ms_since(t0);
    ran_order = nullptr;
    return ms;
}

// The anchor: raw sqlite3 calls on one connection with the writer's pragmas,
// the INSERT prepared once, a savepoint per row, COMMIT every 500 rows; the
// rows 1..rows in order, or the given ids in the given order (the order in
// which several senders' rows reached the writer: rows out of key order cost
// SQLite more page work than rows appended in order).
double anchor_loop(int rows = kRows, const std::vector<std::int64_t>* order = nullptr) {
    TempDir dir;
    const std::string file = (dir.path() / "main.db").string();
    { open_db(file); }  // the same schema as the writer's files
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) std::exit(1);
    auto exec = [&](const char* sql) {
        if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "anchor: %s: %s\n", sql, sqlite3_errmsg(h));
            std::exit(1);
        }
    };
    exec(db::database::pragma_script().c_str());
    exec(db::database::writer_pragma_script().c_str());
    exec(kTable);
    sqlite3_stmt *ins = nullptr, *sp = nullptr, *rel = nullptr;
    sqlite3_prepare_v3(h, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
    sqlite3_prepare_v3(h, "SAVEPOINT vl_op", -1, SQLITE_PREPARE_PERSISTENT, &sp, nullptr);
    sqlite3_prepare_v3(h, "RELEASE vl_op", -1, SQLITE_PREPARE_PERSISTENT, &rel, nullptr);
    const auto t0 = Clock::now();
    exec("BEGIN");
    if (order) rows = static_cast<int>(order->size());
    for (int n = 1; n <= rows; ++n) {
        const std::int64_t i = order ? (*order)[static_cast<std::size_t>(n - 1)] : n;
        sqlite3_step(sp);
        sqlite3_reset(sp);
        const std::string v = std::string("row-") + std::to_string(i);
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_text(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(ins) != SQLITE_DONE) {
            std::fprintf(stderr, "anchor insert: %s\n", sqlite3_errmsg(h));
            std::exit(1);
        }
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
        sqlite3_step(rel);
        sqlite3_reset(rel);
        if (n % 500 == 0) {
            exec("COMMIT");
            exec("BEGIN");
        }
    }
    exec("COMMIT");
    const double ms = ms_since(t0);
    sqlite3_finalize(ins);
    sqlite3_finalize(sp);
    sqlite3_finalize(rel);
    sqlite3_close(h);
    return ms;
}

// The same CreateEntry INSERT done plainly: raw sqlite3, the statement text
// the store uses prepared once, COMMIT every 500, and, as the writer, no
// savepoint of its own for the one statement (`savepoints` adds one per row,
// as the writer used to). The anchor runs on the schema without the listing
// indexes the database adds beside it (`listing_indexes` keeps them, to show
// what they cost). `writer_cache` gives its connection the writer's own
// page cache too, to compare like with like.
double plain_entries(const std::vector<db::Entry>& entries, bool listing_indexes = false, bool savepoints = false,
                     bool writer_cache = false) {
    TempDir dir;
    const std::string file = (dir.path() / "main.db").string();
    { open_db(file); }
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) std::exit(1);
    sqlite3_exec(h, db::database::pragma_script().c_str(), nullptr, nullptr, nullptr);
    if (writer_cache) sqlite3_exec(h, db::database::writer_pragma_script().c_str(), nullptr, nullptr, nullptr);
    if (!listing_indexes) {
        for (const char* index : {"idx_entries_parent_id_id", "idx_entries_list_size", "idx_entries_list_rating",
                                  "idx_entries_list_created_at", "idx_entries_list_updated_at"}) {
            const std::string sql = std::string("DROP INDEX IF EXISTS ") + index;
            sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
        }
    }
    const std::string text =
        "INSERT INTO `entries` (`id`, `revision`, `parent_id`, `name`, `kind`, `size`, `content_type`, `metadata`, "
        "`ranking`, `created_at`, `updated_at`, `status`, `is_hidden`, `is_deleted`) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    sqlite3_stmt *ins = nullptr, *sp = nullptr, *rel = nullptr;
    if (sqlite3_prepare_v3(h, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "plain entries: %s\n", sqlite3_errmsg(h));
        std::exit(1);
    }
    sqlite3_prepare_v3(h, "SAVEPOINT vl_op", -1, SQLITE_PREPARE_PERSISTENT, &sp, nullptr);
    sqlite3_prepare_v3(h, "RELEASE vl_op", -1, SQLITE_PREPARE_PERSISTENT, &rel, nullptr);
    const auto t0 = Clock::now();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    int n = 0;
    for (const auto& e : entries) {
        if (savepoints) {
            sqlite3_step(sp);
            sqlite3_reset(sp);
        }
        int i = 0;
        sqlite3_bind_int64(ins, ++i, e.id);
        sqlite3_bind_int64(ins, ++i, e.revision);
        sqlite3_bind_int64(ins, ++i, e.parent_id);
        sqlite3_bind_text(ins, ++i, e.name.data(), static_cast<int>(e.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, ++i, static_cast<int>(e.kind));
        sqlite3_bind_int64(ins, ++i, e.size);
        sqlite3_bind_text(ins, ++i, e.content_type.data(), static_cast<int>(e.content_type.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, ++i, "{}", 2, SQLITE_STATIC);
        sqlite3_bind_int64(ins, ++i, e.ranking);
        const std::string created = fe::datetime_to_sql(e.created_at), updated = fe::datetime_to_sql(e.updated_at);
        sqlite3_bind_text(ins, ++i, created.data(), static_cast<int>(created.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, ++i, updated.data(), static_cast<int>(updated.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, ++i, e.status.bits);
        sqlite3_bind_int64(ins, ++i, static_cast<int>(e.is_hidden));
        sqlite3_bind_int64(ins, ++i, 0);
        if (sqlite3_step(ins) != SQLITE_DONE) {
            std::fprintf(stderr, "plain entries insert: %s\n", sqlite3_errmsg(h));
            std::exit(1);
        }
        sqlite3_reset(ins);
        if (savepoints) {
            sqlite3_step(rel);
            sqlite3_reset(rel);
        }
        if (++n % 500 == 0) {
            sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    const double ms = ms_since(t0);
    sqlite3_finalize(ins);
    sqlite3_finalize(sp);
    sqlite3_finalize(rel);
    sqlite3_close(h);
    return ms;
}

// The folders the rows go into: entries of their own (above the reserved
// ids, as every folder a user makes), so that each CreateEntry looks up its
// parent as it does in an import.
constexpr std::int64_t kFirstFolder = 20000;
constexpr int kFolders = 7;

// Rows as an import makes them: spread sizes, creation times and names, in a
// few folders, so every index on those columns takes its share of each write.
std::vector<db::Entry> bench_entries() {
    std::vector<db::Entry> out;
    db::Entry e = db::Entry::make_new();
    e.kind = db::EntryKind::File;
    std::mt19937_64 rng(7);
    const auto base = std::chrono::sys_days(std::chrono::year(2020) / 1 / 1);
    for (int i = 0; i < kRows; ++i) {
        e.id = 100000 + i;
        e.parent_id = i % 10 == 0 ? db::ROOT_ID : kFirstFolder + i % kFolders;
        e.name = "IMG_" + std::to_string(rng() % 100000000) + "-" + std::to_string(i) + ".jpg";
        e.ranking = i;
        e.size = static_cast<std::int64_t>(1000 + rng() % 40000000);
        e.created_at = std::chrono::time_point_cast<db::DateTime::duration>(base) +
                       std::chrono::milliseconds(static_cast<std::int64_t>(rng() % 200000000000ull));
        // Written one after another: each row a little later than the last.
        e.updated_at = std::chrono::time_point_cast<db::DateTime::duration>(base) + std::chrono::hours(24 * 365 * 6) +
                       std::chrono::milliseconds(i);
        out.push_back(e);
    }
    return out;
}

// A new library with the rows' folders in it, committed.
db::Database open_with_folders(const std::filesystem::path& file) {
    db::Database database = open_db(file);
    for (int f = 0; f < kFolders; ++f) {
        db::Entry folder = db::Entry::make_new();
        folder.id = kFirstFolder + f;
        folder.parent_id = db::ROOT_ID;
        folder.name = "folder-" + std::to_string(f);
        auto r = fe::run(database, fe::op::CreateEntry{std::move(folder)});
        if (!r.ok()) {
            std::fprintf(stderr, "folder: %s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    check(database.commit(), "commit");
    return database;
}

// CreateEntry through the writer as bulk work sends it (answered once run),
// each entry handed over as callers hand theirs: moved, not copied (the copy
// of the rows for the round is made before the clock starts).
double writer_entries(const std::vector<db::Entry>& entries) {
    TempDir dir;
    db::Database database = open_with_folders(dir.path() / "main.db");
    std::vector<db::Entry> rows = entries;
    const auto t0 = Clock::now();
    for (auto& e : rows) {
        auto r = fe::run(database, fe::op::CreateEntry{std::move(e)}, db::Confirm::WhenRun);
        if (!r.ok()) {
            std::fprintf(stderr, "CreateEntry failed: %s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    check(database.commit(), "commit");
    return ms_since(t0);
}

// The same, streamed: sent without waiting for each (as an import sends them).
double writer_entries_streamed(const std::vector<db::Entry>& entries) {
    TempDir dir;
    db::Database database = open_with_folders(dir.path() / "main.db");
    std::vector<db::Entry> rows = entries;
    const auto t0 = Clock::now();
    {
        fe::Stream stream(
            database,
            [](Result<fe::SqlReply, Error> r) {
                if (!r.ok()) {
                    std::fprintf(stderr, "CreateEntry failed: %s\n", r.error().message().c_str());
                    std::exit(1);
                }
            },
            db::Confirm::WhenRun);
        for (auto& e : rows) stream.send(fe::Runner{fe::op::CreateEntry{std::move(e)}});
    }
    check(database.commit(), "commit");
    return ms_since(t0);
}

struct Figure {
    const char* name;
    std::function<double()> run;
    int rows;
    int anchor = -1;  // the figure it is compared with
    double target = 0;
    // The anchor on the very rows of each run of this figure, in the order
    // the writer ran them (several senders), measured right after it.
    std::function<double()> same_order;
    std::vector<double> ms;
    std::vector<double> same_order_ms;
    int like_anchor = -1;  // a second anchor: the first given the writer's page cache
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const { return median_of(ms); }
    static double median_of(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

void print_like(const Figure& f, const Figure& like) {
    std::printf("    %-56s ratio %.2fx best, %.2fx median\n", "against the anchor with the writer's page cache",
                f.best() / like.best(), f.median() / like.median());
}

}  // namespace

// Usage: vl_db_writer_bench [rounds] [only]: `only` (a word of figures' names)
// runs just those figures, interleaved, for a profiler or a quick ratio.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    constexpr int kConfirmedRows = 20000;
    using db::Confirm;
    const auto entries = bench_entries();
    std::vector<std::int64_t> orders[3];
    // Four senders, each run paired with the anchor on its rows in its order.
    auto four_senders = [&](const char* name, int batch, std::size_t k) {
        return Figure{name, [&orders, batch, k] { return through_writer(4, Confirm::WhenRun, batch, kRows, &orders[k]); },
                      kRows, 0, 1.3, [&orders, k] { return anchor_loop(kRows, &orders[k]); }};
    };
    std::vector<Figure> figs = {
        {"anchor: plain C loop, savepoint per row, COMMIT every 500", [] { return anchor_loop(); }, kRows},
        {"writer, 1 sender, one at a time (unconfirmed)", [] { return through_writer(1, Confirm::WhenRun); }, kRows, 0, 1.3},
        {"writer, 1 sender, 500 at once (unconfirmed)", [] { return through_writer(1, Confirm::WhenRun, 500); }, kRows, 0, 1.3},
        {"writer, 1 sender, streamed (unconfirmed)", [] { return through_writer(1, Confirm::WhenRun, kStreamed); }, kRows, 0, 1.3},
        four_senders("writer, 4 senders, one at a time (unconfirmed)", 1, 0),
        four_senders("writer, 4 senders, 500 at once (unconfirmed)", 500, 1),
        four_senders("writer, 4 senders, streamed (unconfirmed)", kStreamed, 2),
        {"confirmed writes, 1 client", [] { return through_writer(1, Confirm::AfterCommit, 1, kConfirmedRows); }, kConfirmedRows},
        {"confirmed writes, 4 clients", [] { return through_writer(4, Confirm::AfterCommit, 1, kConfirmedRows); }, kConfirmedRows},
        {"confirmed writes, 16 clients", [] { return through_writer(16, Confirm::AfterCommit, 1, kConfirmedRows); }, kConfirmedRows},
        {"plain CreateEntry INSERT, schema without listing indexes (anchor)", [&] { return plain_entries(entries); }, kRows},
        {"CreateEntry through the writer, one at a time", [&] { return writer_entries(entries); }, kRows, 10, 1.3},
        {"CreateEntry through the writer, streamed", [&] { return writer_entries_streamed(entries); }, kRows, 10, 1.3},
        {"plain CreateEntry INSERT with the listing indexes", [&] { return plain_entries(entries, true); }, kRows, 10, 1.3},
        {"plain CreateEntry INSERT, savepoint per row, no listing indexes", [&] { return plain_entries(entries, false, true); }, kRows},
        {"plain CreateEntry INSERT, savepoint per row, listing indexes", [&] { return plain_entries(entries, true, true); }, kRows, 14, 1.3},
        {"plain CreateEntry INSERT, no listing indexes, the writer's page cache",
         [&] { return plain_entries(entries, false, false, true); }, kRows},
    };
    for (std::size_t i : {11, 12}) figs[i].like_anchor = 16;
    // Rounds go through every figure in turn, so that a busy spell of a
    // shared machine falls on all of them alike rather than on one.
    if (!only.empty()) {
        // The chosen figures, still interleaved round by round; a ratio is
        // printed when its anchor is among them.
        std::vector<bool> chosen;
        for (const auto& f : figs) chosen.push_back(std::string(f.name).find(only) != std::string::npos);
        for (int r = 0; r < rounds; ++r)
            for (std::size_t i = 0; i < figs.size(); ++i)
                if (chosen[i]) figs[i].ms.push_back(figs[i].run());
        for (std::size_t i = 0; i < figs.size(); ++i) {
            if (!chosen[i]) continue;
            const Figure& f = figs[i];
            std::printf("  %-58s %8.1f ms best  median %8.1f ms", f.name, f.best(), f.median());
            if (f.anchor >= 0 && chosen[static_cast<std::size_t>(f.anchor)]) {
                const Figure& a = figs[static_cast<std::size_t>(f.anchor)];
                std::printf("  ratio %.2fx best, %.2fx median (target <= %.1fx)", f.best() / a.best(), f.median() / a.median(),
                            f.target);
            }
            std::printf("\n");
            if (f.like_anchor >= 0 && chosen[static_cast<std::size_t>(f.like_anchor)]) print_like(f, figs[static_cast<std::size_t>(f.like_anchor)]);
        }
        return 0;
    }
    for (int r = 0; r < rounds; ++r)
        for (auto& f : figs) {
            f.ms.push_back(f.run());
            if (f.same_order) f.same_order_ms.push_back(f.same_order());
        }
    std::printf("writer figures, best and median of %d interleaved rounds\n", rounds);
    for (const auto& f : figs) {
        std::printf("  %-58s %8.1f ms best (%.2f us/row, %8.0f rows/s)  median %8.1f ms", f.name, f.best(),
                    f.best() * 1000 / f.rows, f.rows / f.best() * 1000, f.median());
        if (f.anchor >= 0) {
            const Figure& a = figs[static_cast<std::size_t>(f.anchor)];
            std::printf("  ratio %.2fx best, %.2fx median (target <= %.1fx)", f.best() / a.best(), f.median() / a.median(),
                        f.target);
        }
        std::printf("\n");
        if (f.like_anchor >= 0) print_like(f, figs[static_cast<std::size_t>(f.like_anchor)]);
        if (!f.same_order_ms.empty()) {
            // Paired run by run: each run against the anchor on its own rows in its own order.
            std::vector<double> ratios;
            for (std::size_t i = 0; i < f.ms.size(); ++i) ratios.push_back(f.ms[i] / f.same_order_ms[i]);
            std::printf("    %-56s %8.1f ms best  median %8.1f ms  ratio %.2fx best, %.2fx median run by run\n",
                        "anchor on the same rows in the order the writer ran them",
                        *std::min_element(f.same_order_ms.begin(), f.same_order_ms.end()),
                        Figure::median_of(f.same_order_ms), *std::min_element(ratios.begin(), ratios.end()),
                        Figure::median_of(ratios));
        }
    }
    const Figure& confirmed16 = figs[9];
    const Figure& four = figs[4];
    std::printf("  confirmed 16 clients vs unconfirmed 4 senders one at a time: %.2fx the time per row\n",
                (confirmed16.best() / confirmed16.rows) / (four.best() / four.rows));
    return 0;
}
