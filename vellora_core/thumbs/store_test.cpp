/*
 * Runs ThumbStore against real SQLite files in a temporary directory and checks the outcome twice
 * over: through the store's own results and through separate connections that look at the file
 * itself. The tests put a file into some starting state (absent, version 1, junk, or beside a
 * WAL), open the store on it, then compare rows, schema, log messages or the files set aside.
 * Others change rows from a second connection or several threads while the store stays open, which
 * exercises its mutex and its list of recent rows. Expected values are mostly read back from
 * SQLite with column(), so a test fails when the store and the file disagree.
 */
#include "vellora_core/thumbs/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/fs/hash.h"

namespace vellora::core::thumbs {
namespace {

namespace stdfs = std::filesystem;
using db::testing::column;
using db::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Works on a connection of its own, so a store already open on the file sees the change as a
// commit from outside, which is what moves its data_version. A failed ASSERT here marks the test
// failed but returns only from this helper; the calling test runs on.
void run_sql(const std::string& path, const std::string& sql) {
    auto conn = db::sqlite::Connection::open(path);
    ASSERT_TRUE(conn.ok());
    auto r = conn->exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().text;
}

// The layout before width and height, with no kvs table. The missing table makes the stored
// version read as none, which open() takes as 1. The one row is there to show that an upgrade
// keeps data.
const char* const kVersion1 =
    "CREATE TABLE thumbnails (key VARCHAR(50) NOT NULL PRIMARY KEY, content_type VARCHAR(50) NOT NULL, "
    "size INT NOT NULL, hash VARCHAR(64) NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "accessed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, data BLOB NOT NULL);"
    "INSERT INTO thumbnails (key, content_type, size, hash, data) VALUES ('thumb/old', 'image/webp', 3, 'h', x'010203');";

// GoogleTest builds a new fixture for each test, so each starts with its own directory and no
// thumbs.db. Within one test, repeated calls of open() meet the same file.
class ThumbStoreTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    std::string path() const { return tmp.file("thumbs.db"); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
    // gives null, so a caller has to assert the pointer before it goes through it.
    std::shared_ptr<ThumbStore> open() {
        auto s = ThumbStore::open(*platform::linux_file_system(), path());
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().debug());
        return s.ok() ? *s : nullptr;
    }
};

// The file exists here, so open() does not count it as new at first; only the holds_no_schema
// check turns it into one and runs the creation script. Without that check the version would read
// as 1 and the upgrade would try to alter a table that is not there.
TEST_F(ThumbStoreTest, AFileLeftWithoutTablesIsMadeAnew) {
    for (bool header_only : {true, false}) {
        db::testing::leave_without_schema(path(), header_only);
        ASSERT_TRUE(open()) << header_only;
        EXPECT_EQ(column(path(), "SELECT v FROM kvs WHERE k = 'schema_version'"), std::vector<std::string>{"2"});
    }
}

TEST_F(ThumbStoreTest, ANewFileHoldsBothTablesAtVersionTwoAndOpensAgainUnchanged) {
    LogCapture logs;
    ASSERT_TRUE(open());
    EXPECT_EQ(column(path(), "SELECT v FROM kvs WHERE k = 'schema_version'"), std::vector<std::string>{"2"});
    // Each string is name, type, notnull, default and pk in that order: "width INT 1 0 0" is a NOT
    // NULL column with default 0 outside the primary key. The ifnull is needed because joining a
    // NULL with || makes the whole string NULL in SQLite.
    EXPECT_EQ(column(path(), "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk "
                             "FROM pragma_table_info('thumbnails')"),
              (std::vector<std::string>{"key VARCHAR(50) 1 - 1", "content_type VARCHAR(50) 1 - 0",
                                        "width INT 1 0 0", "height INT 1 0 0", "size INT 1 - 0",
                                        "hash VARCHAR(64) 1 - 0", "created_at TIMESTAMP 1 CURRENT_TIMESTAMP 0",
                                        "accessed_at TIMESTAMP 1 CURRENT_TIMESTAMP 0", "data BLOB 1 - 0"}));
    EXPECT_EQ(column(path(), "SELECT name || ' ' || type || ' ' || pk FROM pragma_table_info('kvs')"),
              (std::vector<std::string>{"k VARCHAR(100) 1", "v TEXT 0"}));
    // The creation script writes version 2 itself, so a new file must not pass through the upgrade
    // branch.
    for (const auto& m : logs.messages("vellora_core::thumbs")) EXPECT_EQ(m.find("Upgrading"), std::string::npos) << m;

    const auto before = column(path(), "SELECT sql FROM sqlite_master ORDER BY name");
    LogCapture again;
    ASSERT_TRUE(open());
    EXPECT_EQ(column(path(), "SELECT sql FROM sqlite_master ORDER BY name"), before);
    // The opening line being the only message shows that the second open neither upgraded the file
    // nor set it aside.
    EXPECT_EQ(again.messages("vellora_core::thumbs::store"),
              std::vector<std::string>{"Start opening thumb store: " + path()});
}

// ":memory:" skips the check for an unreadable file and counts as new at once. The data lives only
// in the store's connection, so the result can be checked through the store alone, not with
// column().
TEST_F(ThumbStoreTest, InMemoryWorks) {
    auto s = ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->put_thumb("k", "image/webp", 2, 3, Bytes{1}).ok());
    auto got = (*s)->get_thumb("k");
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->width, 2);
}

TEST_F(ThumbStoreTest, AVersionOneFileGainsTheSizeColumnsAndKeepsItsRows) {
    run_sql(path(), kVersion1);
    LogCapture logs;
    auto s = open();
    ASSERT_TRUE(s);
    auto msgs = logs.messages("vellora_core::thumbs::store");
    // The whole list is compared, so an upgrade that ran twice or a file set aside on the way
    // would fail here too.
    EXPECT_EQ(msgs, (std::vector<std::string>{"Start opening thumb store: " + path(), "Upgrading thumbs version: 1 => 2",
                                              "Finish upgrading thumbs to 2"}));
    auto old = s->get_thumb("old");
    ASSERT_TRUE(old.ok() && old->has_value());
    // The old row had no sizes; the zeros come from the DEFAULT 0 that the added columns carry,
    // which SQLite also requires for adding a NOT NULL column.
    EXPECT_EQ((*old)->width, 0);
    EXPECT_EQ((*old)->height, 0);
    EXPECT_EQ((*old)->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(column(path(), "SELECT v FROM kvs"), std::vector<std::string>{"2"});
}

// Here the kvs table remains but its row is gone, so the version again reads as none and counts as
// 1. As both columns exist, open() must take the branch that writes only the version row: adding
// width a second time would fail and the store would not open.
TEST_F(ThumbStoreTest, AFileWithTheColumnsButNoVersionRowOpensAndGainsTheRow) {
    ASSERT_TRUE(open());
    run_sql(path(), "DELETE FROM kvs; INSERT INTO thumbnails (key, content_type, width, height, size, hash, data) "
                    "VALUES ('icon/x', 't', 5, 6, 1, 'h', x'00')");
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(column(path(), "SELECT v FROM kvs WHERE k = 'schema_version'"), std::vector<std::string>{"2"});
    auto icon = s->get_icon("x");
    ASSERT_TRUE(icon.ok() && icon->has_value());
    EXPECT_EQ((*icon)->width, 5);
}

TEST_F(ThumbStoreTest, TheUpgradeStepRollsBackOnAFileThatHasAWidthColumn) {
    // One of the two columns is present, so the first ALTER fails on the duplicate name. The step
    // must then undo its transaction and leave the schema text as it was.
    run_sql(path(), "CREATE TABLE thumbnails (key TEXT PRIMARY KEY, width INT); INSERT INTO thumbnails VALUES ('a', 1);");
    const auto before = column(path(), "SELECT sql FROM sqlite_master ORDER BY name");
    auto conn = db::sqlite::Connection::open(path());
    ASSERT_TRUE(conn.ok());
    auto r = ThumbStore::upgrade_v2(*conn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sql);
    // A transaction left open would hold the write lock that BEGIN IMMEDIATE took and block later
    // writers.
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(column(path(), "SELECT sql FROM sqlite_master ORDER BY name"), before);
    // Inside a transaction nothing is run.
    ASSERT_TRUE(conn->exec("BEGIN").ok());
    // The refusal comes before any statement, so the caller's own transaction is still open and
    // the ROLLBACK that follows succeeds.
    EXPECT_FALSE(ThumbStore::upgrade_v2(*conn).ok());
    ASSERT_TRUE(conn->exec("ROLLBACK").ok());
}

TEST_F(ThumbStoreTest, AnExistingKvsWithoutSizeColumnsIsUpgradedAndItsVersionReplaced) {
    run_sql(path(), std::string(kVersion1) + "CREATE TABLE kvs (k VARCHAR(100) NOT NULL PRIMARY KEY, v TEXT NOT NULL);"
                                             "INSERT INTO kvs VALUES ('schema_version', '1');");
    auto s = open();
    ASSERT_TRUE(s);
    // The query has no WHERE, so a single "2" also shows that the old '1' was replaced rather than
    // joined by a second row.
    EXPECT_EQ(column(path(), "SELECT v FROM kvs"), std::vector<std::string>{"2"});
}

TEST_F(ThumbStoreTest, PutsReplaceUnderOneKeyAndFamiliesAreApart) {
    auto s = open();
    ASSERT_TRUE(s);
    auto first = s->put_thumb("same", "image/webp", 1, 1, Bytes{1});
    ASSERT_TRUE(first.ok());
    // Backdates the row so that a put which kept the old created_at would show it in the checks
    // below.
    run_sql(path(), "UPDATE thumbnails SET created_at = '2000-01-01 00:00:00'");
    auto second = s->put_thumb("same", "image/png", 7, 8, Bytes{2, 2});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->key, "thumb/same");
    EXPECT_EQ(second->content_type, "image/png");
    EXPECT_EQ(second->size, 2);
    EXPECT_NE(second->hash, first->hash);
    // CURRENT_TIMESTAMP counts whole seconds, so both puts can carry the same time and a plain
    // "later than" could fail. Allowing a year still catches the date from 2000.
    EXPECT_GT(second->created_at, first->created_at - std::chrono::hours(24 * 365));
    EXPECT_EQ(column(path(), "SELECT count(*) FROM thumbnails"), std::vector<std::string>{"1"});
    EXPECT_NE(column(path(), "SELECT created_at FROM thumbnails"), std::vector<std::string>{"2000-01-01 00:00:00"});

    ASSERT_TRUE(s->put_icon("same", "image/webp", 1, 1, Bytes{3}).ok());
    EXPECT_EQ(column(path(), "SELECT key FROM thumbnails ORDER BY key"),
              (std::vector<std::string>{"icon/same", "thumb/same"}));
    auto d = s->delete_icon("same");
    ASSERT_TRUE(d.ok());
    // Deletes report the number of rows removed: 1 here, and 0 without an error for a key that is
    // not stored.
    EXPECT_EQ(*d, 1);
    auto none = s->delete_thumb("absent");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    auto missing = s->get_thumb("absent");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(ThumbStoreTest, EmptyDataLongKeysAndAvatars) {
    auto s = open();
    ASSERT_TRUE(s);
    // The data column is NOT NULL, so no bytes must reach SQLite as a blob of length zero and not
    // as NULL. Reading it back also takes the path where the blob read is skipped.
    auto empty = s->put_thumb("e", "image/webp", 0, 0, Bytes{});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size, 0);
    EXPECT_TRUE(empty->data.empty());
    EXPECT_EQ(empty->hash, fs::util::content_hash_of_bytes(""));
    const std::string hash(64, 'a');
    auto long_key = s->put_thumb(hash, "image/webp", 1, 1, Bytes{1});
    ASSERT_TRUE(long_key.ok());
    // "thumb/" is 6 characters and the key 64, which makes 70. That is past the declared
    // VARCHAR(50), a length SQLite does not enforce, so the key must come back uncut.
    EXPECT_EQ(long_key->key.size(), 70u);
    EXPECT_EQ(column(path(), "SELECT length(key) FROM thumbnails WHERE key LIKE 'thumb/a%'"),
              std::vector<std::string>{"70"});
    // The store has a read for avatars but no put, so the row comes in by SQL.
    run_sql(path(), "INSERT INTO thumbnails (key, content_type, size, hash, data) VALUES ('avatar/me', 'image/png', 1, 'h', x'09')");
    auto avatar = s->get_avatar("me");
    ASSERT_TRUE(avatar.ok() && avatar->has_value());
    EXPECT_EQ((*avatar)->data, Bytes{9});
}

// Values another program stored read back as SQLite holds them: within one
// page, across overflow pages, empty, text and a number.
TEST_F(ThumbStoreTest, StoredValuesOfEveryShapeReadBackAsSQLiteHoldsThem) {
    // The open store reads rows that other connections add. Its pages are 8192 bytes, so a value
    // of 8192 bytes no longer fits in one beside the rest of its row. A BLOB column converts
    // nothing: 'abc' stays text, which the blob reader can open, and 12345 stays an integer, which
    // makes read_record take the plain column read instead.
    auto s = open();
    ASSERT_TRUE(s);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"small", "x'0a0b0c'"},          {"page", "randomblob(8192)"}, {"large", "randomblob(300000)"},
        {"empty", "x''"},                {"text", "'abc'"},            {"number", "12345"},
    };
    for (const auto& [key, value] : cases)
        run_sql(path(), "INSERT INTO thumbnails (key, content_type, width, height, size, hash, data) VALUES ('thumb/" +
                            key + "', 'image/webp', 3, 4, 5, 'h', " + value + ")");
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        auto got = s->get_thumb(key);
        ASSERT_TRUE(got.ok() && got->has_value());
        const db::ThumbRecord& r = **got;
        std::string hex;
        for (std::uint8_t b : r.data) {
            static const char* const digits = "0123456789ABCDEF";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        // The random values are not known beforehand, so SQLite's own hex() is the yardstick. For
        // the integer 12345 it gives the hex of its digits as text, 3132333435, and the store has
        // to return those same five bytes.
        EXPECT_EQ(std::vector<std::string>{hex}, column(path(), "SELECT hex(data) FROM thumbnails WHERE key = 'thumb/" + key + "'"));
        EXPECT_EQ(r.key, "thumb/" + key);
        EXPECT_EQ(r.content_type, "image/webp");
        // The size of 5 was inserted for each case whatever its data holds, so this shows that
        // size comes from its column and is not counted from the blob.
        EXPECT_EQ(std::make_tuple(r.width, r.height, r.size, r.hash), std::make_tuple(3, 4, 5, std::string("h")));
        // Both columns were filled by CURRENT_TIMESTAMP within one insert, where SQLite gives it a
        // single value, so they must be equal.
        EXPECT_EQ(column(path(), "SELECT created_at FROM thumbnails WHERE key = 'thumb/" + key + "'"),
                  std::vector<std::string>{column(path(), "SELECT accessed_at FROM thumbnails WHERE key = 'thumb/" + key + "'")});
    }
}

// Another program rewrites a row while the store reads it: every read is
// one whole row, never the data of one write with the columns of another.
TEST_F(ThumbStoreTest, ReadsBesideRewritesFromAnotherConnectionGiveWholeRows) {
    auto s = open();
    ASSERT_TRUE(s);
    const Bytes large(200 * 1024, 7);  // past one page: its data lies in overflow pages
    const Bytes small{1, 2, 3};
    ASSERT_TRUE(s->put_thumb("k", "image/png", 1, 1, large).ok());
    std::atomic<bool> writing{true};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (writing.load()) {
                auto r = s->get_thumb("k");
                ++reads;
                if (!r.ok() || !r->has_value()) {
                    ++bad;
                    continue;
                }
                // The content type tells which of the two writes a row claims to be: png goes with
                // the large data and width 1, webp with the small data and width 2. Data, size and
                // width must all fit that claim, so a mix of two writes counts as bad.
                const bool is_large = (*r)->content_type == "image/png";
                const Bytes& want = is_large ? large : small;
                if ((*r)->data != want || (*r)->size != static_cast<std::int32_t>(want.size()) ||
                    (*r)->width != (is_large ? 1 : 2))
                    ++bad;
            }
        });
    // The writer stops the readers whatever happens, then the figures are checked.
    auto rewrite = [&]() -> std::string {
        // Failures come back as text and not through ASSERT, which would leave the test with the
        // readers still running; destroying a thread that was not joined ends the whole program.
        auto conn = db::sqlite::Connection::open(path());
        // Makes the writer wait for a lock held elsewhere instead of failing at once with a busy
        // error.
        if (!conn.ok() || !conn->exec("PRAGMA busy_timeout = 60000;").ok()) return "no connection";
        // Does at least 200 rewrites and goes on until 50 reads have taken place, so a fast writer
        // cannot finish before the readers have had their turn.
        for (int i = 0; i < 200 || reads.load() < 50; ++i) {
            // REPLACE gives the row a new rowid each time.
            const bool is_large = i % 2 == 1;
            const Bytes& data = is_large ? large : small;
            auto st = conn->prepare("REPLACE INTO thumbnails (key, content_type, width, height, size, hash, data) "
                                    "VALUES ('thumb/k', ?1, ?2, 1, ?3, 'h', ?4)");
            if (!st.ok()) return st.error().text;
            st->bind(1, is_large ? "image/png" : "image/webp").bind(2, is_large ? 1 : 2);
            st->bind(3, static_cast<std::int64_t>(data.size()));
            // SQLITE_STATIC means SQLite does not copy the bytes. That holds here because both
            // vectors outlive the statement.
            if (sqlite3_bind_blob(st->raw(), 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC) != SQLITE_OK)
                return "bind";
            if (auto done = st->execute(); !done.ok()) return done.error().text;
        }
        return "";
    };
    const std::string failed = rewrite();
    writing = false;
    for (auto& th : readers) th.join();
    EXPECT_EQ(failed, "");
    EXPECT_EQ(bad.load(), 0);
}

// Upper-case, two digits a byte, as SQLite's hex() writes it: byte 10 gives "0A". The comparisons
// with stored values rely on this.
std::string hex_of(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Shared rows are kept between reads: whatever changes the row, through the
// store or another connection, the next read gives what SQLite holds now,
// and a row handed out before stays as it was.
TEST_F(ThumbStoreTest, SharedThumbnailsFollowEveryWriteAndDelete) {
    auto s = open();
    ASSERT_TRUE(s);
    auto other = [&](const std::string& sql) { run_sql(path(), sql); };
    // 307200 bytes: below the 1 MiB limit for one row, so the store does keep it, yet large enough
    // for a few dozen to pass the total limit.
    const Bytes big(300 * 1024, 9);
    std::shared_ptr<const db::ThumbRecord> first;
    // The steps build on each other and their order matters: "put after" needs the row that "other
    // delete" removed, and the last update needs the large row put just before it.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"put", [&] { ASSERT_TRUE(s->put_thumb("k", "image/webp", 1, 1, Bytes{1, 2}).ok()); }},
        {"put again", [&] { ASSERT_TRUE(s->put_thumb("k", "image/png", 2, 2, Bytes{3}).ok()); }},
        {"icon of the same key", [&] { ASSERT_TRUE(s->put_icon("k", "image/png", 1, 1, Bytes{7}).ok()); }},
        {"other update", [&] { other("UPDATE thumbnails SET data = x'0405', size = 2 WHERE key = 'thumb/k'"); }},
        {"other delete", [&] { other("DELETE FROM thumbnails WHERE key = 'thumb/k'"); }},
        {"put after", [&] { ASSERT_TRUE(s->put_thumb("k", "image/webp", 1, 1, Bytes{5, 6, 7}).ok()); }},
        {"delete", [&] { ASSERT_TRUE(s->delete_thumb("k").ok()); }},
        {"other insert",
         [&] {
             other("REPLACE INTO thumbnails (key, content_type, width, height, size, hash, data) "
                   "VALUES ('thumb/k', 'image/gif', 0, 0, 1, 'h', x'08')");
         }},
        {"many others read, then put",
         [&] {
             // The store keeps at most 8388608 bytes of recent rows. 27 of these make 8294400 and
             // fit; the 28th brings 8601600 and pushes the oldest out, so the loop runs through
             // eviction many times.
             for (int i = 0; i < 100; ++i) {
                 ASSERT_TRUE(s->put_thumb("n" + std::to_string(i), "image/webp", 1, 1, big).ok());
                 ASSERT_TRUE(s->get_thumb_shared("n" + std::to_string(i)).ok());
             }
             ASSERT_TRUE(s->put_thumb("k", "image/webp", 1, 1, big).ok());
         }},
        {"other update of a large row", [&] { other("UPDATE thumbnails SET data = x'09' WHERE key = 'thumb/k'"); }},
    };
    for (const auto& [name, step] : steps) {
        step();
        const auto stored = column(path(), "SELECT content_type || ' ' || hex(data) FROM thumbnails WHERE key = 'thumb/k'");
        // The second read can be answered from the kept row that the first one left, so both ways
        // of answering are held against the stored value.
        for (int read = 0; read < 2; ++read) {
            auto got = s->get_thumb_shared("k");
            ASSERT_TRUE(got.ok()) << name;
            if (stored.empty()) {
                // A missing row is a success holding a null pointer, not an error.
                EXPECT_EQ(*got, nullptr) << name;
                continue;
            }
            ASSERT_NE(*got, nullptr) << name;
            EXPECT_EQ((*got)->content_type + " " + hex_of((*got)->data), stored.front()) << name << " read " << read;
            if (!first) first = *got;
        }
    }
    // The row from the first step was since replaced, deleted and dropped from the store's list.
    // The reader's pointer keeps it alive, with its bytes unchanged.
    EXPECT_EQ(first->data, (Bytes{1, 2}));
}

TEST_F(ThumbStoreTest, ReadersAtOnceSeeEveryOtherCommitMadeBeforeTheyAsked) {
    // Readers waiting together share one look at the other connections'
    // commits; a look begun before a reader asked must not answer for it.
    auto s = open();
    ASSERT_TRUE(s);
    // Width carries the number of the last commit, starting at 0 like the counter, so a reader can
    // tell how old its row is.
    ASSERT_TRUE(s->put_thumb("k", "image/webp", 0, 1, Bytes{1}).ok());
    constexpr int kCommits = 150;
    std::atomic<int> committed{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> readers;
    // Example of the rule tested: a reader arrives when 5 looks have begun. Look 5 may have
    // started before the latest commit, so its end does not count for this reader, who runs look
    // 6. Another reader who also arrived at 5 and waited on the mutex may then use the result of
    // look 6.
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&] {
            while (true) {
                // Must be read before asking for the row. A commit that lands in between can only
                // make width larger than this count, so a smaller width means a stale row.
                const int before = committed.load();
                auto got = s->get_thumb_shared("k");
                if (!got.ok() || !*got || (*got)->width < before) ++stale;
                // Leaving is decided by the count taken before the read, so each reader does at
                // least one read after the last commit.
                if (before == kCommits) return;
            }
        });
    for (int i = 1; i <= kCommits; ++i) {
        run_sql(path(), "UPDATE thumbnails SET width = " + std::to_string(i) + " WHERE key = 'thumb/k'");
        // Raised only after the update has committed; the other way round, readers would expect a
        // width not yet in the file. Nothing in this loop leaves the test early, so the count
        // reaches its end and the readers stop.
        committed.store(i);
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(stale.load(), 0);
}

TEST_F(ThumbStoreTest, ConcurrentWritersShareTheOneConnection) {
    auto s = open();
    ASSERT_TRUE(s);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Keys stay apart because i is below 100: thread 3 writes "300" to "324". Four
                // threads with 25 keys each give the 100 rows counted at the end. With i at 0 the
                // data is empty.
                auto r = s->put_thumb(std::to_string(t * 100 + i), "image/webp", t, i, Bytes(size_t(i), 1));
                ASSERT_TRUE(r.ok());
                // The put returns the row it reads back under the same lock, so the sizes must be
                // those this thread just wrote.
                ASSERT_EQ(r->width, t);
                ASSERT_EQ(r->height, i);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(column(path(), "SELECT count(*) FROM thumbnails"), std::vector<std::string>{"100"});
}

// A WAL of another database beside the file is read over it: the pair is set
// aside as it was, nothing of the WAL copied into the file, and a new store
// is made in its place.
TEST_F(ThumbStoreTest, AnotherDatabasesWalBesideItIsSetAsideWithTheFile) {
    for (const auto& wal : db::testing::other_wals()) {
        SCOPED_TRACE(wal.name);
        // The cases share one path, so the files of the last case, those set aside included, must
        // go before the next one starts.
        for (const char* side : {"", "-wal", "-shm", ".damaged", ".damaged-wal", ".damaged-shm"})
            stdfs::remove(path() + side);
        {
            auto store = open();
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->put_thumb("kept", "image/webp", 1, 1, Bytes(3000, 7)).ok());
        }
        db::testing::place_other_wal(path(), wal);
        // Both files are captured before open() moves them. The earlier store is already closed by
        // the end of its block, so it no longer writes to them.
        const std::string before = db::testing::whole_file(path());
        const std::string its_wal = db::testing::whole_file(path() + "-wal");

        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_TRUE(db::testing::whole_file(path() + ".damaged") == before) << "the file was not kept as it was";
        EXPECT_TRUE(db::testing::whole_file(path() + ".damaged-wal") == its_wal) << "the WAL went elsewhere";
        ASSERT_TRUE(store->put_thumb("1", "image/webp", 1, 1, Bytes{1, 2}).ok());
        // The list holds the store's two tables and the indexes SQLite makes for their text
        // primary keys, so no table of the other database has come through.
        EXPECT_EQ(column(path(), "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
                  std::vector<std::string>{"kvs sqlite_autoindex_kvs_1 sqlite_autoindex_thumbnails_1 thumbnails"});
    }
}

// A WAL of another thumb store (the same tables, other pages) is set aside
// with the file, both as they were; one a kill left beside the store's own
// file, even with a checkpoint of it cut short, is taken with its thumbnails.
TEST_F(ThumbStoreTest, AnotherStoresWalIsSetAsideAndItsOwnAfterAKillIsTaken) {
    const std::string other = tmp.file("other.db"), copy = tmp.file("copy.db");
    auto fill = [&](const std::string& at, const char* key, int count, std::size_t bytes, bool keep_wal) {
        auto store = ThumbStore::open(*platform::linux_file_system(), at);
        ASSERT_TRUE(store.ok());
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE((*store)->put_thumb(key + std::to_string(i), "image/webp", 1, 1, Bytes(bytes, 7)).ok());
        // The copy is taken while the store is still open, because closing it could move the WAL
        // into the file and leave nothing beside it.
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
             // The file at path() gets only the WAL of the other store's copy, not the database
             // that WAL belongs to.
             fill(path(), "a", 40, 3000, false);
             fill(other, "b", 30, 2000, false);
             fill(other, "c", 30, 5000, true);
             stdfs::copy_file(copy + "-wal", path() + "-wal");
         },
         true},
        {"its own WAL left by a kill during a checkpoint",
         [&] {
             // Here file and WAL are both taken from one copy of the same store, so they belong
             // together and must be kept.
             fill(path(), "a", 40, 3000, false);
             fill(path(), "c", 30, 5000, true);
             stdfs::rename(copy, path());
             stdfs::rename(copy + "-wal", path() + "-wal");
             db::testing::cut_short_checkpoint(path(), 6);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : {path(), other, copy, path() + ".damaged"})
            for (const char* side : {"", "-wal", "-shm"}) stdfs::remove(f + side);
        c.make();
        // The -shm file is only SQLite's index of the WAL and is built again from it, so the store
        // has to judge the WAL itself.
        stdfs::remove(path() + "-shm");
        const std::string before = db::testing::whole_file(path()), wal = db::testing::whole_file(path() + "-wal");
        {
            auto store = open();
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->put_thumb("new", "image/webp", 1, 1, Bytes{1, 2}).ok());
        }
        EXPECT_EQ(stdfs::exists(path() + ".damaged"), c.set_aside);
        if (c.set_aside) {
            EXPECT_TRUE(db::testing::whole_file(path() + ".damaged") == before) << "the file was not kept as it was";
            EXPECT_TRUE(db::testing::whole_file(path() + ".damaged-wal") == wal) << "the WAL went elsewhere";
        }
        EXPECT_EQ(column(path(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        // Counts the keys of each fill. A pair set aside leaves only the new row, "0 0 1"; a WAL
        // that was taken gives the 40 rows of the first fill, the 30 of the second and the new
        // one.
        EXPECT_EQ(column(path(), "SELECT count(*) FILTER (WHERE key LIKE 'thumb/a%') || ' ' || count(*) FILTER (WHERE key LIKE "
                                 "'thumb/c%') || ' ' || count(*) FILTER (WHERE key = 'thumb/new') FROM thumbnails"),
                  std::vector<std::string>{c.set_aside ? "0 0 1" : "40 30 1"});
    }
}

// Thumbnails can be made again, so junk in their file is set aside and a new
// store is made; the log names the file.
TEST_F(ThumbStoreTest, AFileThatIsNoDatabaseIsSetAsideAndMadeAnew) {
    const std::string junk(6000, 'j');
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the store opens the file.
    std::ofstream(path(), std::ios::binary) << junk;
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_thumb("1", "image/webp", 1, 1, Bytes{1, 2}).ok());
    EXPECT_EQ(column(path(), "SELECT key FROM thumbnails"), std::vector<std::string>{"thumb/1"});
    std::ifstream aside(path() + ".damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), junk);
    bool named = false;
    // The message text does not name the file; the path is in the record's "file" field, so the
    // fields are searched.
    for (const auto& r : logs.sink->records()) {
        if (r.message != "Unreadable thumb store set aside, a new one is made") continue;
        for (const auto& f : r.fields) named |= f.key == "file" && f.value == path();
    }
    EXPECT_TRUE(named);

    // A readable file is left as it is.
    store.reset();
    EXPECT_TRUE(open());
    // The row surviving shows that the file was not set aside a second time, which would have left
    // an empty table.
    EXPECT_EQ(column(path(), "SELECT key FROM thumbnails"), std::vector<std::string>{"thumb/1"});
}

// A directory is not a regular file, so the check for unreadable stores passes it by and does not
// move it aside. The error then comes from a later step of open().
TEST_F(ThumbStoreTest, AnUnopenableFileFails) {
    stdfs::create_directories(tmp / "dir.db");
    auto s = ThumbStore::open(*platform::linux_file_system(), tmp / "dir.db");
    EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace vellora::core::thumbs
