// Two programs opening one new library at the same moment: each store's file
// gets its tables and reserved rows once, and both openers succeed, the second
// waiting for the first rather than failing on what it made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/open.h"
#include "vellora_core/jobs/store.h"

namespace vellora::core::task::jobs {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// main.db as the library opens it: schema, upgrade, then the root and trash.
Result<void, Error> open_library_database(const stdfs::path& dir) {
    auto files = platform::linux_file_system();
    auto flake = db::Flake::create(1);
    if (!flake.ok()) return err(Error::user(flake.error().message()));
    auto opened = db::open_main_database<db::fe::FeStore>(
        *files, (dir / "main.db").string(), std::nullopt, flake.value(), [&](db::Database& database) {
            return db::fe::FeStore::open(files, [dir] { return dir / "cache"; }, database, dir / "root",
                                         dir / "trash");
        });
    if (!opened.ok()) return err(std::move(opened).error());
    return {};
}

Result<void, Error> open_task_store(const stdfs::path& dir) {
    auto store = SqliteTaskStore::open(*platform::linux_file_system(), dir / "tasks.db");
    if (!store.ok()) return err(std::move(store).error());
    return {};
}

// Rows of `sql` read by SQLite alone, read-only, one text per row.
std::vector<std::string> read_rows(const stdfs::path& file, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"cannot open " + file.string()};
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out.push_back(std::string("cannot read: ") + sqlite3_errmsg(db));
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

constexpr const char* kReservedRows =
    "SELECT 'entry ' || id || ' ' || parent_id FROM entries UNION ALL SELECT 'folder ' || entry_id FROM folders "
    "ORDER BY 1";

struct Case {
    const char* name;
    const char* file;
    // What lies in the folder before the two openers start (nothing by default).
    std::function<void(const stdfs::path&)> before;
    std::function<Result<void, Error>(const stdfs::path&)> open;
    // Read from the file afterwards: one row per table, index and reserved row.
    const char* rows_sql;
};

TEST(FirstOpen, TwoOpenersOfANewFileBothSucceedAndMakeItOnce) {
    const std::string schema_sql = "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                   "ORDER BY 1";
    const Case cases[] = {
        {"main.db from nothing", "main.db", nullptr, open_library_database, kReservedRows},
        {"main.db holding its schema but no reserved rows", "main.db",
         [](const stdfs::path& dir) {
             auto made = db::Database::open(*platform::linux_file_system(), (dir / "main.db").string(), std::nullopt);
             ASSERT_TRUE(made.ok()) << made.error().message();
         },
         open_library_database, kReservedRows},
        {"tasks.db from nothing", "tasks.db", nullptr, open_task_store, nullptr},
    };
    constexpr int kRounds = 25;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What one opener alone leaves, to compare with.
        TempDir alone;
        if (c.before) c.before(alone.path());
        ASSERT_TRUE(c.open(alone.path()).ok());
        const auto want_schema = read_rows(alone / c.file, schema_sql);
        ASSERT_FALSE(want_schema.empty());
        const auto want_rows = c.rows_sql ? read_rows(alone / c.file, c.rows_sql) : std::vector<std::string>{};

        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            TempDir dir;
            if (c.before) c.before(dir.path());
            std::barrier start(2);
            Result<void, Error> results[2] = {Result<void, Error>{}, Result<void, Error>{}};
            {
                std::vector<std::jthread> openers;
                for (auto& r : results)
                    openers.emplace_back([&] {
                        start.arrive_and_wait();
                        r = c.open(dir.path());
                    });
            }
            bool good = true;
            for (const auto& r : results) {
                EXPECT_TRUE(r.ok()) << r.error().log_text();
                good = good && r.ok();
            }
            const auto schema = read_rows(dir / c.file, schema_sql);
            EXPECT_EQ(schema, want_schema);
            const auto rows = c.rows_sql ? read_rows(dir / c.file, c.rows_sql) : std::vector<std::string>{};
            EXPECT_EQ(rows, want_rows);
            if (!good || schema != want_schema || rows != want_rows) break;  // the next kind of file
        }
    }
}

}  // namespace
}  // namespace vellora::core::task::jobs
