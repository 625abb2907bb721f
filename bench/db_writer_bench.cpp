// Writer figures: 100,000 single-row inserts sent as operations through the
// database writer (from 1 and from 4 threads), against a plain loop on one
// connection that inserts the same rows in one transaction with a savepoint
// around each row (what the writer does for every operation). Also the time
// of 100,000 CreateEntry operations of the entry store.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/sqlite/database.h"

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

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() / ("vl_writer_bench_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

db::Database open_db(const std::filesystem::path& file) {
    auto d = db::Database::open(file.string(), std::nullopt);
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

// The rows through the writer, `senders` threads each sending its share back to back.
double through_writer(int senders) {
    TempDir dir;
    db::Database database = open_db(dir.path / "main.db");
    auto made = database.execute<int>([](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
        if (auto r = c.exec(kTable); !r.ok()) return vellora::err(db::sql_error(r.error()));
        return 0;
    });
    if (!made.ok()) check(vellora::err(std::move(made).error()), "create table");
    check(database.commit(), "commit");
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = s; i < kRows; i += senders) {
                auto r = database.execute<int>([id = i + 1](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
                    VL_TRY(insert_row(c, id));
                    return 0;
                });
                if (!r.ok()) {
                    std::fprintf(stderr, "insert failed: %s\n", r.error().message().c_str());
                    std::exit(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    check(database.commit(), "commit");
    return ms_since(t0);
}

// The same rows on one connection: one transaction, a savepoint per row. With
// `commit_every` the transaction is committed and begun again every so many
// rows, as the writer's batches are (shows what the batch commits cost).
double plain_loop(int commit_every = 0) {
    TempDir dir;
    db::Database database = open_db(dir.path / "main.db");
    double ms = 0;
    auto r = database.with_connection<int>([&](db::sqlite::Connection& c) -> Result<int, Error> {
        auto fail = [](const auto& e) { return db::sql_error(e); };
        if (auto t = c.exec(kTable); !t.ok()) return vellora::err(fail(t.error()));
        const auto t0 = Clock::now();
        if (auto b = c.exec("BEGIN"); !b.ok()) return vellora::err(fail(b.error()));
        for (int i = 1; i <= kRows; ++i) {
            auto sp = db::sqlite::Savepoint::begin(c, "vl_op");
            if (!sp.ok()) return vellora::err(fail(sp.error()));
            VL_TRY(insert_row(c, i));
            if (auto rel = sp->release(); !rel.ok()) return vellora::err(fail(rel.error()));
            if (commit_every > 0 && i % commit_every == 0) {
                if (auto e = c.exec("COMMIT"); !e.ok()) return vellora::err(fail(e.error()));
                if (auto b = c.exec("BEGIN"); !b.ok()) return vellora::err(fail(b.error()));
            }
        }
        if (auto e = c.exec("COMMIT"); !e.ok()) return vellora::err(fail(e.error()));
        ms = ms_since(t0);
        return 0;
    });
    if (!r.ok()) {
        std::fprintf(stderr, "plain loop failed: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    return ms;
}

double create_entries() {
    TempDir dir;
    db::Database database = open_db(dir.path / "main.db");
    db::Entry e = db::Entry::make_new();
    e.kind = db::EntryKind::File;
    e.parent_id = db::ROOT_ID;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRows; ++i) {
        e.id = 100000 + i;
        e.name = "file-" + std::to_string(i) + ".png";
        e.ranking = i;
        auto r = fe::run(database, fe::op::CreateEntry{e});
        if (!r.ok()) {
            std::fprintf(stderr, "CreateEntry failed: %s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    check(database.commit(), "commit");
    return ms_since(t0);
}

// A figure is the best of its runs: a shared machine only ever adds time.
template <class F>
double best_of(int rounds, F run) {
    double best = run();
    for (int i = 1; i < rounds; ++i) best = std::min(best, run());
    return best;
}

}  // namespace

// Usage: vl_db_writer_bench [rounds] [only]   rounds: default 3; only: plain, plain500,
// 1, 4 or entries runs that figure alone (for a profiler).
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    if (!only.empty()) {
        double ms = only == "plain"      ? best_of(rounds, [] { return plain_loop(); })
                    : only == "plain500" ? best_of(rounds, [] { return plain_loop(500); })
                    : only == "1"        ? best_of(rounds, [] { return through_writer(1); })
                    : only == "4"        ? best_of(rounds, [] { return through_writer(4); })
                    : only == "entries"  ? best_of(rounds, create_entries)
                                        : -1;
        if (ms < 0) {
            std::fprintf(stderr, "unknown figure '%s' (plain, plain500, 1, 4, entries)\n", only.c_str());
            return 2;
        }
        std::printf("%s: %.1f ms\n", only.c_str(), ms);
        return 0;
    }
    // The rounds go through every figure in turn, so that a busy spell of a
    // shared machine falls on all of them alike rather than on one.
    double plain = 1e300, plain500 = 1e300, one = 1e300, four = 1e300, entries = 1e300;
    for (int r = 0; r < rounds; ++r) {
        plain = std::min(plain, plain_loop());
        plain500 = std::min(plain500, plain_loop(500));
        one = std::min(one, through_writer(1));
        four = std::min(four, through_writer(4));
        entries = std::min(entries, create_entries());
    }
    std::printf("%d single-row inserts (best of %d rounds)\n", kRows, rounds);
    std::printf("  plain loop (one transaction, savepoint per row): %8.1f ms  (%.2f us/row)\n", plain, plain * 1000 / kRows);
    std::printf("  plain loop committing every 500 rows:          %8.1f ms  (%.2f us/row)  ratio %.2fx\n", plain500,
                plain500 * 1000 / kRows, plain500 / plain);
    std::printf("  writer, 1 sender:                              %8.1f ms  (%.2f us/row)  ratio %.2fx\n", one,
                one * 1000 / kRows, one / plain);
    std::printf("  writer, 4 senders:                             %8.1f ms  (%.2f us/row)  ratio %.2fx (target <= 2x)\n",
                four, four * 1000 / kRows, four / plain);
    std::printf("%d CreateEntry operations through the writer:     %8.1f ms  (%.2f us/op)\n", kRows, entries,
                entries * 1000 / kRows);
    return 0;
}
