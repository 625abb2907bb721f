// blocks.db and the progress record, with real files.
#include "vellora_core/blocks/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/file_system.h"
#include "vellora_core/blocks/fetcher.h"
#include "vellora_core/blocks/progress.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::blocks {
namespace {

// Sets the size and the content type as well, so that a test can show they do not come back from
// the store.
files::BlockIndex store_index(const std::string& hash, std::uint64_t first_size) {
    files::BlockIndex idx;
    idx.file_hash = hash;
    idx.blocks.push_back(files::Block{0, first_size, 7, std::string(64, 'a'), "b", "SUFFIX01", std::string(32, 'k'), "3:2:2:0"});
    idx.size = static_cast<std::int64_t>(first_size);
    idx.content_type = "text/plain";
    return idx;
}

// Reads through a second, read-only connection, so the text is what SQLite has put in the file.
// Without the table the result is an empty string.
std::string store_schema_of(const std::filesystem::path& p) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'block_indexes'", -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(BlockStoreFile, SchemaModeAndRows) {
    test_support::TempDir tmp;
    const auto path = tmp / "blocks.db";
    {
        auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
        ASSERT_TRUE(store.ok()) << store.error().message();
        // SQLite keeps the statement without IF NOT EXISTS and without the closing semicolon,
        // which is why this differs from kBlockIndexSchema.
        EXPECT_EQ(store_schema_of(path),
                  "CREATE TABLE block_indexes (\n            file_hash VARCHAR(64) NOT NULL PRIMARY KEY,\n"
                  "            blocks    TEXT NOT NULL\n        )");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask leaves the permission bits: read and write for the owner, nothing for group and
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The first star to act opens the Result and the second value is the optional: an unknown
        // hash is a success that holds nothing.
        EXPECT_FALSE(*(*store)->get("none"));
        EXPECT_EQ(*(*store)->save(store_index("h1", 5)), 1);
        // Replacing a row counts as one changed row, just as the first insert does.
        EXPECT_EQ(*(*store)->save(store_index("h1", 9)), 1);
        auto got = (*store)->get("h1");
        ASSERT_TRUE(got.ok() && *got);
        EXPECT_EQ((*got)->file_hash, "h1");
        ASSERT_EQ((*got)->blocks.size(), 1u);
        EXPECT_EQ((*got)->blocks[0].size, 9u);  // the second save replaced the first
        EXPECT_FALSE((*got)->size);
        EXPECT_FALSE((*got)->content_type);
        EXPECT_EQ(*(*store)->remove("never"), 0);
    }
    // Opened again: no schema statement, the rows kept.
    auto again = SqliteBlockStore::open(*platform::linux_file_system(), path);
    // The first store went out of scope above, so these rows come from the file and not from a
    // connection still open.
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*(*again)->get("h1"));
    EXPECT_EQ(*(*again)->remove("h1"), 1);
    EXPECT_FALSE(*(*again)->get("h1"));
}

TEST(BlockStoreFile, AFileLeftWithoutTablesIsMadeAnew) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("blocks.db");
    for (bool header_only : {true, false}) {
        db::testing::leave_without_schema(path, header_only);
        auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
        ASSERT_TRUE(store.ok()) << store.error().message();
        // The get succeeds because the open made the table. Without it the statement itself would
        // fail, as it does in the test whose file has just the table "other".
        EXPECT_TRUE((*store)->get("h").ok()) << header_only;
    }
}

TEST(BlockStoreFile, MemoryStoreAndUnreadableRow) {
    // This name skips the readability check and the making of a file, but still counts as new, so
    // the schema is run and the get finds an empty table.
    auto mem = SqliteBlockStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(mem.ok());
    EXPECT_FALSE(*(*mem)->get("x"));

    test_support::TempDir tmp;
    const auto path = tmp / "blocks.db";
    // The store is a temporary that is gone when this statement ends, so its connection is closed
    // before the plain SQLite calls write to the same file.
    ASSERT_TRUE(SqliteBlockStore::open(*platform::linux_file_system(), path).ok());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The text is valid JSON but an object where a list is expected. The row is therefore found,
    // and it is the reading of its blocks that fails with the Json kind.
    sqlite3_exec(db, "INSERT INTO block_indexes VALUES ('bad', '{\"not\":\"a list\"}')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
    auto r = (*store)->get("bad");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
}

TEST(BlockStoreFile, FileWithoutTheTableOpensAndFailsItsStatements) {
    test_support::TempDir tmp;
    const auto path = tmp / "blocks.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // One foreign table is enough for the file to count as having a schema, so the open does not
    // add block_indexes and the first get fails.
    sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE((*store)->get("h").ok());
}

// The block lists cannot be made again here: a WAL of another database
// beside the file (read over it) fails the open naming the file and its WAL,
// and nothing of it is copied into the file. Once it is gone the file opens
// with its rows, and a clean close empties its own WAL into it as always.
TEST(BlockStoreFile, AnotherDatabasesWalBesideItFailsTheOpenAndLeavesTheFile) {
    for (const auto& wal : db::testing::other_wals()) {
        SCOPED_TRACE(wal.name);
        test_support::TempDir tmp;
        const std::string path = tmp.file("blocks.db");
        {
            auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
            ASSERT_TRUE(store.ok()) << store.error().message();
            // Forty rows, h0 to h39. The last of them is looked up again once the foreign WAL is
            // gone.
            for (int i = 0; i < 40; ++i) ASSERT_TRUE((*store)->save(store_index("h" + std::to_string(i), 5)).ok());
        }
        db::testing::place_other_wal(path, wal);
        // Taken after the WAL is placed and right before the refused open, so a difference found
        // later can come from that open alone.
        const std::string before = db::testing::whole_file(path);

        auto refused = SqliteBlockStore::open(*platform::linux_file_system(), path);
        ASSERT_FALSE(refused.ok());
        const std::string text = refused.error().message();
        EXPECT_NE(text.find(path + "-wal"), std::string::npos) << text;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both whole files when they
        // differ.
        EXPECT_TRUE(db::testing::whole_file(path) == before) << "the file changed";

        // The -shm file is SQLite's index of the WAL and has no use without it, so both go.
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        {
            auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
            ASSERT_TRUE(store.ok()) << store.error().message();
            EXPECT_TRUE(*(*store)->get("h39"));
            ASSERT_TRUE((*store)->save(store_index("later", 5)).ok());
        }
        // When the last connection closes cleanly, SQLite copies the WAL into the database and
        // deletes it.
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
        // The 40 rows from before the refusal and the one named "later".
        EXPECT_EQ(db::testing::column(path, "SELECT count(*) FROM block_indexes"), std::vector<std::string>{"41"});
    }
}

// The block lists cannot be made again here: a file that is no database
// fails the open, the message names the file and what to do, and the file
// is left as it was.
TEST(BlockStoreFile, AFileThatIsNoDatabaseFailsTheOpenNamingIt) {
    test_support::TempDir tmp;
    const auto path = tmp / "blocks.db";
    // The bytes do not begin with SQLite's file header, so the content cannot pass for a database.
    const std::string junk(6000, 'j');
    std::ofstream(path, std::ios::binary) << junk;
    auto store = SqliteBlockStore::open(*platform::linux_file_system(), path);
    ASSERT_FALSE(store.ok());
    const std::string text = store.error().message();
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
    EXPECT_NE(text.find("Restore it from a backup"), std::string::npos) << text;
    // Read back in full to show that the refusal neither rewrote nor emptied the file.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

// The look at an existing file goes through the store's FileSystem, so a
// test double sees (and can fail) it like every other call of the open.
TEST(BlockStoreFile, TheReadabilityCheckUsesTheGivenFileSystem) {
    test_support::TempDir tmp;
    const auto path = tmp / "blocks.db";
    std::ofstream(path, std::ios::binary) << std::string(6000, 'j');
    platform::FaultyFileSystem faulty;
    EXPECT_FALSE(SqliteBlockStore::open(faulty, path).ok());
    const auto calls = faulty.calls();
    // Exactly one stat: the readability check makes it and refuses the file, so the open returns
    // before its own stat that tells new from old.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stat " + path.string()), 1) << calls.size();
}

// Takes what is already queued and does not wait, which is enough because add and finish send
// before they return. An event of another kind would make std::get throw.
std::vector<fetcher_event::Progress> progress_drain(Receiver<FetcherEvent>& rx) {
    std::vector<fetcher_event::Progress> out;
    while (true) {
        auto e = rx.try_recv();
        if (!e.ok()) break;
        out.push_back(std::get<fetcher_event::Progress>(*e));
    }
    return out;
}

TEST(TransferProgressRecord, ThrottleClampAndFinish) {
    struct Case {
        std::uint64_t total;
        std::vector<std::uint64_t> adds;
        std::vector<std::uint64_t> reported;
    };
    // With a total of 1000 the step is 10: 5 and then 9 stay pending, the next byte makes 10 and
    // reports it, and the 0 returns early. With 50 the step is 50 / 100 = 0, so each add reports:
    // 1, then 81 cut down to 50. With 0 the 3 bytes are cut down to 0.
    const Case cases[] = {
        {1000, {5, 4, 1, 0}, {10}},
        {50, {1, 80}, {1, 50}},
        {0, {3}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        auto [tx, rx] = Channel<FetcherEvent>::unbounded();
        auto p = TransferProgress::make(tx, 7, c.total);
        for (auto n : c.adds) EXPECT_TRUE(p->add(n));
        auto got = progress_drain(rx);
        std::vector<std::uint64_t> done;
        for (const auto& g : got) {
            EXPECT_EQ(g.id, 7);
            EXPECT_EQ(g.total, c.total);
            done.push_back(g.done);
        }
        EXPECT_EQ(done, c.reported);
        p->finish();
        // finish does not check whether the end was already reported, so two calls give two
        // events, both at the total.
        p->finish();
        auto fin = progress_drain(rx);
        ASSERT_EQ(fin.size(), 2u);
        EXPECT_EQ(fin[1].done, c.total);
    }
}

TEST(FetchHandles, EveryHolderSeesTheOneOutcome) {
    auto outcome = std::make_shared<FetchOutcome>();
    // Both handles point at one FetchOutcome, so a value stored there once is seen through either.
    SharedFetchHandle a(outcome, "/t/7.mp4", 7), b(outcome, "/t/7.mp4", 7);
    auto early = a.recv_timeout(std::chrono::milliseconds(20));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().debug_detail(), "Timeout");
    {
        std::lock_guard l(outcome->mu);
        // Stored under the mutex and announced afterwards, so a waiter that wakes finds the value
        // in place.
        outcome->value = Result<std::filesystem::path, Error>(std::filesystem::path("/t/7.mp4"));
    }
    outcome->cv.notify_all();
    EXPECT_EQ(*a.wait(), "/t/7.mp4");
    EXPECT_EQ(*b.recv_timeout(std::chrono::milliseconds(20)), "/t/7.mp4");
    // A second wait on the same handle gives the path again: reading the outcome does not use it
    // up.
    EXPECT_EQ(*a.wait(), "/t/7.mp4");

    auto gone = std::make_shared<FetchOutcome>();
    // Closed without a value means that no outcome will come. The handle says "Disconnected" at
    // once, where an outcome still pending gives "Timeout".
    gone->closed = true;
    SharedFetchHandle c(gone, "/t/8", 8);
    EXPECT_EQ(c.wait().error().kind(), ErrorKind::ChannelRecv);
    EXPECT_EQ(c.recv_timeout(std::chrono::milliseconds(20)).error().debug_detail(), "Disconnected");
}

TEST(FileTimes, ModificationIsSetCreationIsAcceptedAndBadTextsRefused) {
    test_support::TempDir tmp;
    const auto f = tmp / "f";
    std::ofstream(f) << "x";
    ASSERT_TRUE(set_file_modified_time(*platform::linux_file_system(), f, "2023-05-01T10:20:30+08:00").ok());
    struct stat st {};
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1682907630);  // 02:20:30 UTC
    // A text without an offset is read as UTC, so the result is 8 hours, or 28800 seconds, later
    // than the one above. The .5 becomes 500000000 nanoseconds.
    ASSERT_TRUE(set_file_modified_time(*platform::linux_file_system(), f, "2023-05-01 10:20:30.5").ok());
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1682936430);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(set_file_modified_time(*platform::linux_file_system(), f, "yesterday").error().kind(), ErrorKind::DateParse);
    // Linux has no call that sets a file's birth time, so the test looks just at which texts are
    // accepted.
    EXPECT_TRUE(set_file_created_time(f, "2023-05-01 10:20:30.5").ok());
    EXPECT_FALSE(set_file_created_time(f, "yesterday").ok());
}

}  // namespace
}  // namespace vellora::core::blocks
