// The task store on real tasks.db files: opening, repairing, duplicate
// policies, due-task loads and the suspended clean-up.
#include "vellora_core/jobs/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <sqlite3.h>

#include <fstream>

#include "vellora_core/db/test_support.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::task::jobs {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using db::testing::LogCapture;

// A fixed instant, so that due times and cut-offs can be tested to the millisecond without
// depending on the clock.
const db::DateTime kStoreNow{std::chrono::milliseconds(1700000000000)};

// Builds a row that loads back as a task: cascades is an empty list, not NULL, and the status is a
// known one. Fields not set here keep the defaults of db::Task.
db::Task store_task(std::int64_t id, std::string key, std::int32_t priority = 1, db::DateTime run_at = kStoreNow,
                    db::TaskState status = db::TaskState::Init) {
    db::Task t;
    t.id = id;
    t.name = "index_commit";
    t.key = std::move(key);
    t.priority = priority;
    t.created_at = kStoreNow;
    t.run_at = run_at;
    t.data = R"({"type":"index_commit"})";
    t.cascades = "[]";
    t.status = status;
    return t;
}

// Keeps the order of the load, so comparing the ids checks sorting as well as selection.
std::vector<std::int64_t> ids_of(const std::vector<db::Task>& ts) {
    std::vector<std::int64_t> out;
    for (const auto& t : ts) out.push_back(t.id);
    return out;
}

struct StoreFixture : ::testing::Test {
    test_support::TempDir tmp;
    // Initialised from tmp, which therefore has to be declared first.
    stdfs::path path = tmp / "tasks.db";
    // Gives null after recording the failure, so a test that goes on to use the store asserts on
    // the pointer first where opening is what it checks.
    std::shared_ptr<SqliteTaskStore> open() {
        auto s = SqliteTaskStore::open(*platform::linux_file_system(), path);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().debug());
        return s.ok() ? *s : nullptr;
    }
    // Works from the path, not the store's connection, so it shows what has reached the database
    // rather than what the store believes.
    std::vector<std::string> sql(const std::string& q) { return db::testing::column(path.string(), q); }
};

TEST_F(StoreFixture, NewFileHoldsTheTableAndIndexAndASecondOpenChangesNothing) {
    // The returned pointer is not kept, so the store is closed again at the end of this statement.
    open();
    // SQLite keeps the text of a CREATE statement in sqlite_master, so line breaks and spacing
    // have to match the generated script exactly.
    const std::string table =
        "CREATE TABLE tasks (\n id BIGINT NOT NULL PRIMARY KEY,\n name VARCHAR(50) NOT NULL,\n key VARCHAR(50) NOT NULL,\n"
        " priority INT NOT NULL,\n is_long INT(1) NOT NULL DEFAULT 0,\n"
        " created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n run_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        " data TEXT NOT NULL,\n cascades TEXT NULL,\n status TINYINT NOT NULL,\n run_count INT NOT NULL,\n"
        " progress TEXT NOT NULL,\n message TEXT NULL\n)";
    // The index SQLite makes by itself for the primary key has NULL in sql and is left out by the
    // condition.
    const auto before = sql("SELECT type || ':' || name || ':' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    EXPECT_EQ(before, (std::vector<std::string>{"index:idx_tasks_key:CREATE INDEX idx_tasks_key ON tasks (key)",
                                                "table:tasks:" + table}));
    auto s = open();
    ASSERT_TRUE(s->insert(store_task(1, "k"), DuplicatePolicy::Allow).ok());
    // Closes the store, so the next open starts from a file that already has the table and a row.
    s.reset();
    open();
    EXPECT_EQ(sql("SELECT type || ':' || name || ':' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"), before);
    EXPECT_EQ(sql("SELECT count(*) FROM tasks"), std::vector<std::string>{"1"});
    // WAL mode is stored in the database file, so it shows on a connection that never asked for
    // it.
    EXPECT_EQ(sql("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(StoreFixture, UnreadableFilesAreMadeAgainOtherFailuresStay) {
    {
        LogCapture logs;
        // One repeated byte makes no SQLite header, so the first pass gives the file up and the
        // second creates a new one.
        std::ofstream(path, std::ios::binary) << std::string(4096, '\x5a');
        std::ofstream(path.string() + "-wal", std::ios::binary) << "junk";
        auto s = open();
        ASSERT_TRUE(s);
        // The start is logged once, ahead of the retry loop, and the give-up once; a further
        // failed pass would add a message.
        EXPECT_EQ(logs.messages("vellora_core::task::store"),
                  (std::vector<std::string>{"Start opening task store: " + path.string(), "Failed to open tasks db"}));
        EXPECT_EQ(sql("SELECT count(*) FROM tasks"), std::vector<std::string>{"0"});
    }
    {
        // A truncated database: its header promises pages that are not there.
        test_support::TempDir other;
        const stdfs::path cut = other / "tasks.db";
        {
            auto s = SqliteTaskStore::open(*platform::linux_file_system(), cut);
            ASSERT_TRUE(s.ok());
            // 200 rows with 40-character keys need more than one page, so the header written for
            // them cannot fit the cut file.
            for (int i = 1; i <= 200; ++i) ASSERT_TRUE((*s)->insert(store_task(i, std::string(40, 'k')), DuplicatePolicy::Allow).ok());
        }
        // Without this a leftover WAL could supply the pages about to be cut away. Removing a file
        // that is not there is no error.
        stdfs::remove(cut.string() + "-wal");
        // 100 bytes is the length of the SQLite header: the file still looks like a database but
        // has no complete page.
        stdfs::resize_file(cut, 100);
        auto again = SqliteTaskStore::open(*platform::linux_file_system(), cut);
        ASSERT_TRUE(again.ok()) << again.error().debug();
    }
    {
        // A folder of that name stays.
        test_support::TempDir other;
        stdfs::create_directories(other / "tasks.db");
        // The failure comes from connecting, and as the path is no regular file, open() returns at
        // once without unlinking.
        auto s = SqliteTaskStore::open(*platform::linux_file_system(), other / "tasks.db");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), ErrorKind::DbConnect);
        EXPECT_TRUE(stdfs::is_directory(other / "tasks.db"));
    }
}

// A WAL of another database beside the file is read over it: the pair is
// set aside with its tasks, nothing of the WAL copied into the file, and a
// new store works.
TEST_F(StoreFixture, AnotherDatabasesWalBesideItIsGivenUpUncopied) {
    for (const auto& wal : db::testing::other_wals()) {
        SCOPED_TRACE(wal.name);
        // Each WAL variant starts without the store the previous one left; on the first round
        // there is nothing to remove.
        for (const char* side : {"", "-wal", "-shm"}) stdfs::remove(path.string() + side);
        {
            auto s = open();
            ASSERT_TRUE(s);
            for (int i = 1; i <= 50; ++i) ASSERT_TRUE(s->insert(store_task(i, "k" + std::to_string(i)), DuplicatePolicy::Allow).ok());
        }
        db::testing::place_other_wal(path.string(), wal);
        // Read before the store opens: a checkpoint of the foreign WAL would change the main file,
        // and the comparison below would show it.
        const std::string before = db::testing::whole_file(path.string());
        const std::string its_wal = db::testing::whole_file(path.string() + "-wal");
        {
            auto s = open();
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->insert(store_task(900, "new"), DuplicatePolicy::Allow).ok());
            EXPECT_EQ(ids_of(*s->find_by_key("new")), std::vector<std::int64_t>{900});
        }
        // Just the store's own table and index plus the primary key's automatic index; any other
        // name would have come from the foreign database.
        EXPECT_EQ(sql("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
                  std::vector<std::string>{"idx_tasks_key sqlite_autoindex_tasks_1 tasks"});
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two
        // binary files.
        EXPECT_TRUE(db::testing::whole_file(path.string() + ".damaged") == before) << "the file was not set aside";
        EXPECT_TRUE(db::testing::whole_file(path.string() + ".damaged-wal") == its_wal) << "the WAL was not set aside";
    }
}

// A WAL of another task store (the same table, other pages) is set aside
// with the file, both as they were and its tasks kept for a look; one a kill
// left beside the store's own file, even with a checkpoint of it cut short,
// is taken with its tasks.
TEST_F(StoreFixture, AnotherStoresWalIsSetAsideAndItsOwnAfterAKillIsTaken) {
    const std::string file = path.string(), other = (tmp / "other.db").string(), copy = (tmp / "copy.db").string();
    // Each call opens, writes `count` rows from id `from` on and closes. A normal close of the
    // last connection copies the WAL into the file, so two calls on one path leave the first
    // call's rows in the main file before the second begins.
    auto fill = [&](const std::string& at, int from, int count, bool keep_wal) {
        auto s = SqliteTaskStore::open(*platform::linux_file_system(), at);
        ASSERT_TRUE(s.ok());
        for (int i = from; i < from + count; ++i)
            ASSERT_TRUE((*s)->insert(store_task(i, "k" + std::to_string(i) + std::string(200, 'x')), DuplicatePolicy::Allow).ok());
        // Has to run while the store is still open; after the close the WAL would be merged and
        // gone.
        if (keep_wal) db::testing::copy_as_a_kill_leaves(at, copy);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool set_aside;
    };
    const Case cases[] = {
        {"another store's WAL after its own checkpoint",
         [&] {
             // The main file holds ids 1 to 60. The other store has 1000 to 1039 checkpointed,
             // then 2000 to 2059 in its WAL, and only that WAL is put beside the main file.
             fill(file, 1, 60, false);
             fill(other, 1000, 40, false);
             fill(other, 2000, 60, true);
             stdfs::copy_file(copy + "-wal", file + "-wal");
         },
         true},
        {"its own WAL left by a kill during a checkpoint",
         [&] {
             // Both calls write the same file, so the WAL holding 2000 to 2059 belongs to it. The
             // renames put the copied pair over the cleanly closed file.
             fill(file, 1, 60, false);
             fill(file, 2000, 60, true);
             stdfs::rename(copy, file);
             stdfs::rename(copy + "-wal", file + "-wal");
             db::testing::cut_short_checkpoint(file, 4);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share their names, and a .damaged file from the first would make the second
        // look as if it had been set aside.
        for (const std::string& f : {file, other, copy, file + ".damaged"})
            for (const char* side : {"", "-wal", "-shm"}) stdfs::remove(f + side);
        c.make();
        // SQLite rebuilds the -shm index from the WAL, so the open has to judge by the file and
        // WAL alone.
        stdfs::remove(file + "-shm");
        const std::string before = db::testing::whole_file(file), wal = db::testing::whole_file(file + "-wal");
        {
            auto s = open();
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->insert(store_task(900, "new"), DuplicatePolicy::Allow).ok());
        }
        EXPECT_EQ(stdfs::exists(file + ".damaged"), c.set_aside);
        if (c.set_aside) {
            EXPECT_TRUE(db::testing::whole_file(file + ".damaged") == before) << "the file was not kept as it was";
            EXPECT_TRUE(db::testing::whole_file(file + ".damaged-wal") == wal) << "the WAL went elsewhere";
        }
        EXPECT_EQ(sql("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        // Counts old rows, WAL rows and the new row. A store set aside leaves only the new one, "0
        // 0 1"; one that is taken gives "60 60 1", its rows from both the main file and the WAL.
        EXPECT_EQ(sql("SELECT count(*) FILTER (WHERE id < 900) || ' ' || count(*) FILTER (WHERE id >= 2000) || ' ' || "
                      "count(*) FILTER (WHERE id = 900) FROM tasks"),
                  std::vector<std::string>{c.set_aside ? "0 0 1" : "60 60 1"});
    }
}

// Another connection holding the file locked for a while (a shell, a backup)
// is waited for: the open and a write each go through once it lets go, and
// the rows are all there.
TEST_F(StoreFixture, AShortLockByAnotherConnectionIsWaitedFor) {
    {
        auto s = open();
        ASSERT_TRUE(s->insert(store_task(7, "k"), DuplicatePolicy::Allow).ok());
    }
    // The lock is taken before the function returns, so the store is sure to meet it. The thread
    // lets go after 1.5 seconds, well inside the 60 second busy timeout the store sets.
    auto hold_for_a_while = [&] {
        sqlite3* other = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        return std::thread([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
    };
    std::thread release = hold_for_a_while();
    auto s = SqliteTaskStore::open(*platform::linux_file_system(), path);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    release.join();
    ASSERT_TRUE(s.ok()) << s.error().debug();
    // This time the connection is already open, which shows that the timeout also covers later
    // writes, not just the set-up.
    release = hold_for_a_while();
    auto written = (*s)->insert(store_task(8, "k2"), DuplicatePolicy::Allow);
    release.join();
    ASSERT_TRUE(written.ok()) << written.error().debug();
    EXPECT_EQ(sql("SELECT id FROM tasks ORDER BY id"), (std::vector<std::string>{"7", "8"}));
}

TEST_F(StoreFixture, DuplicatePolicies) {
    LogCapture logs;
    auto s = open();
    ASSERT_TRUE(s->insert(store_task(1, "dup"), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(2, "dup"), DuplicatePolicy::Allow).ok());
    // Rows 1 and 2 already have the key, so the first is returned and task 3 is never written.
    auto kept = s->insert(store_task(3, "dup"), DuplicatePolicy::KeepExisting);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, 1);
    EXPECT_EQ(sql("SELECT count(*) FROM tasks"), std::vector<std::string>{"2"});

    ASSERT_TRUE(s->insert(store_task(4, "dup"), DuplicatePolicy::Allow).ok());
    // Gives row 1 a status and a run count that differ from a new task's, so the check below can
    // tell that Replace resets them.
    ASSERT_TRUE(s->update_state(1, db::TaskState::Failed, 3, "retry", kStoreNow + 5s).ok());
    db::Task fresh = store_task(9, "dup", 7, kStoreNow + 1s);
    fresh.data = R"({"type":"periodic"})";
    auto replaced = s->insert(fresh, DuplicatePolicy::Replace);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(*replaced, 1);
    // The one row left keeps id 1 but has priority 7, status 0, run count 0 and the new data; id 9
    // appears nowhere.
    EXPECT_EQ(sql("SELECT id || ' ' || priority || ' ' || status || ' ' || run_count || ' ' || data FROM tasks"),
              std::vector<std::string>{R"(1 7 0 0 {"type":"periodic"})"});
    int deleted = 0;
    for (const auto& m : logs.messages("vellora_core::task::store")) deleted += m == "Delete duplicated task";
    // Rows 2 and 4 were the extra ones; row 1 is updated in place and not logged as deleted.
    EXPECT_EQ(deleted, 2);
    // With no row of that key, Replace is a plain insert and returns the task's own id.
    EXPECT_EQ(*s->insert(store_task(10, "other"), DuplicatePolicy::Replace), 10);
}

TEST_F(StoreFixture, LoadsOrderAndDueTimes) {
    auto s = open();
    ASSERT_TRUE(s->insert(store_task(5, "a", 2), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(3, "b", 1), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(4, "c", 1), DuplicatePolicy::Allow).ok());
    // Due one millisecond after the moment asked for, so it must stay out of the runnable load.
    ASSERT_TRUE(s->insert(store_task(6, "d", 1, kStoreNow + 1ms), DuplicatePolicy::Allow).ok());
    for (auto st : {db::TaskState::Failed, db::TaskState::Suspended, db::TaskState::Paused}) {
        // The id is 10 plus the status value, which makes the Failed row 13. Priority 0 would sort
        // these first if load_runnable did not filter on status.
        ASSERT_TRUE(s->insert(store_task(10 + static_cast<int>(st), "e", 0, kStoreNow, st), DuplicatePolicy::Allow).ok());
    }
    ASSERT_TRUE(s->insert(store_task(20, "f", 0, kStoreNow + 10s, db::TaskState::Failed), DuplicatePolicy::Allow).ok());
    // Lower priority numbers come first, then lower ids: 3 and 4 have priority 1, 5 has priority
    // 2. A limit of 2 cuts after that sorting.
    EXPECT_EQ(ids_of(*s->load_runnable(10, kStoreNow)), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(ids_of(*s->load_runnable(2, kStoreNow)), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ids_of(*s->load_failed(10, kStoreNow)), (std::vector<std::int64_t>{13}));
    // A task due exactly at the given time counts as due, which brings in row 20.
    EXPECT_EQ(ids_of(*s->load_failed(10, kStoreNow + 10s)), (std::vector<std::int64_t>{13, 20}));
    auto got = s->get(3);
    ASSERT_TRUE(got.ok() && *got);
    // Compares the whole task, so each field that takes part in its equality has to survive
    // writing and reading.
    EXPECT_EQ(**got, store_task(3, "b", 1));
    // An unknown id is a successful result holding nothing, not an error.
    EXPECT_FALSE(*s->get(99));
}

TEST_F(StoreFixture, DeleteSuspendedKeepsTheCutOffItself) {
    auto s = open();
    // Row 1 is a millisecond before the cut-off and goes; row 2 is exactly on it and stays; row 3
    // is older than both but Failed, so age alone does not remove it.
    ASSERT_TRUE(s->insert(store_task(1, "a", 1, kStoreNow - 1ms, db::TaskState::Suspended), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(2, "b", 1, kStoreNow, db::TaskState::Suspended), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(3, "c", 1, kStoreNow - 1s, db::TaskState::Failed), DuplicatePolicy::Allow).ok());
    EXPECT_EQ(*s->delete_suspended_before(kStoreNow), 1);
    EXPECT_EQ(sql("SELECT id FROM tasks ORDER BY id"), (std::vector<std::string>{"2", "3"}));
}

TEST_F(StoreFixture, RowsThatDoNotReadAreDroppedAndTheOthersStay) {
    LogCapture logs;
    auto s = open();
    ASSERT_TRUE(s->insert(store_task(1, "a"), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(2, "b"), DuplicatePolicy::Allow).ok());
    ASSERT_TRUE(s->insert(store_task(3, "c"), DuplicatePolicy::Allow).ok());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Written through a separate connection, to put in values that the store's own insert is not
    // given in these tests: a NULL cascades and a status outside the known ones.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE tasks SET cascades = NULL WHERE id = 2; UPDATE tasks SET status = 9 WHERE id = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_EQ(ids_of(*s->load_runnable(10, kStoreNow)), (std::vector<std::int64_t>{1}));
    // A load drops only the rows it selects. This one looks by key whatever the status, so it
    // reaches row 3 even if the runnable load passed it over.
    EXPECT_EQ(ids_of(*s->find_by_key("c")), (std::vector<std::int64_t>{}));
    // Both bad rows are gone from the table itself, not just missing from the results.
    EXPECT_EQ(sql("SELECT id FROM tasks ORDER BY id"), (std::vector<std::string>{"1"}));
    bool saw = false;
    for (const auto& r : logs.sink->records()) saw |= r.message == "Failed to read task";
    EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace vellora::core::task::jobs
