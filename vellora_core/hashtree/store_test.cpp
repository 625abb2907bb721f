// The hash-tree database against real files.
#include "vellora_core/hashtree/store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include "base/log.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/hashtree/geometry.h"

namespace vellora::core::hashtree {
namespace {

// Rowid order gives the order of creation. The indexes SQLite makes for primary keys have NULL in
// their sql column, so the filter drops them and a complete schema counts four rows: three tables
// and one index.
std::vector<std::string> schema_rows(HashTreeStore& s) {
    return s.with_connection([](db::sqlite::Connection& c) {
        std::vector<std::string> out;
        auto st = c.prepare("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
        while (st.ok() && *st->step()) out.push_back(st->get_text(0));
        return out;
    });
}

// A query that cannot be prepared gives -1, so a missing table is not mistaken for an empty one.
std::int64_t count(HashTreeStore& s, const std::string& table) {
    return s.with_connection([&](db::sqlite::Connection& c) -> std::int64_t {
        auto st = c.prepare("SELECT count(*) FROM " + table);
        if (!st.ok() || !*st->step()) return -1;
        return st->get_int64(0);
    });
}

// The id bytes are two for the kind and eight for the id, high byte first: kind 0 and id 2 give
// 00000000000000000002. The hash is 20 copies of fill, so a test can tell two versions of a leaf
// apart by passing another fill.
LeafRow leaf(std::uint16_t kind, std::int64_t id, std::int32_t segment, std::int32_t rev = 1, std::uint8_t fill = 7) {
    return LeafRow{leaf_bytes(leaf_id(kind, id)), segment, rev, Bytes(20, fill)};
}

TEST(HashTreeStore, OpeningCreatesFolderFileAndTheExactSchemaOnce) {
    test_support::TempDir tmp;
    const auto path = tmp / "a" / "b" / "hashtree.db";
    {
        auto s = HashTreeStore::open(path, *platform::linux_file_system());
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_TRUE(std::filesystem::exists(path));
        // SQLite keeps the text of a CREATE statement as written, without the closing semicolon,
        // so even a change of spacing in kHashTreeSchema has to be repeated here.
        const std::vector<std::string> want = {
            "table hashtree_nodes: CREATE TABLE hashtree_nodes (\n    level SMALLINT NOT NULL,\n    bucket INT NOT NULL,\n"
            "    node_id INT NOT NULL,\n    hash BYTEA NOT NULL,\n    CONSTRAINT node_key PRIMARY KEY(level, bucket, node_id)\n)",
            "table hashtree_leaves: CREATE TABLE hashtree_leaves (\n    leaf_id BYTEA NOT NULL PRIMARY KEY,\n"
            "    segment_id INT NOT NULL,\n    revision INT NOT NULL,\n    hash BYTEA NOT NULL\n)",
            "index idx_hashtree_leaves: CREATE INDEX idx_hashtree_leaves ON hashtree_leaves (segment_id)",
            "table hashtree_dirty_segments: CREATE TABLE hashtree_dirty_segments (\n    segment_id INT NOT NULL PRIMARY KEY\n)",
        };
        EXPECT_EQ(schema_rows(**s), want);
        ASSERT_TRUE((*s)->put_leaf(leaf(0, 10001, 3)).ok());
    }
    // The first store was closed at the end of its scope. The schema has no IF NOT EXISTS, so
    // running it a second time would fail this open, and the count of 1 shows that the stored leaf
    // was kept.
    auto again = HashTreeStore::open(path, *platform::linux_file_system());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(schema_rows(**again).size(), 4u);
    EXPECT_EQ(count(**again, "hashtree_leaves"), 1);
}

// With the file present, the stat in open does not ask for creation, so this covers the step that
// looks for an absent schema.
TEST(HashTreeStore, AFileLeftWithoutTablesIsMadeAnew) {
    test_support::TempDir tmp;
    const auto path = tmp / "hashtree.db";
    for (bool header_only : {true, false}) {
        db::testing::leave_without_schema(path.string(), header_only);
        auto s = HashTreeStore::open(path, *platform::linux_file_system());
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(schema_rows(**s).size(), 4u) << header_only;
    }
}

// A file that cannot be opened reads as an empty string.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in the file's schema, read by SQLite itself; "<unreadable>" when it cannot.
std::string schema_names(const std::filesystem::path& p) {
    // Opened read-only, so the check neither creates a missing file nor changes the one it
    // examines. SQLite reads the file lazily: opening junk can succeed, and the damage then shows
    // when the query is prepared or stepped.
    sqlite3* h = nullptr;
    std::string out = "<unreadable>";
    if (sqlite3_open_v2(p.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY name)", -1, &st,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The text was copied into out before this frees it. When the prepare failed, st is null
        // and finalizing it does nothing.
        sqlite3_finalize(st);
    }
    // A failed open usually still hands back a handle that has to be closed, so this runs on both
    // paths.
    sqlite3_close(h);
    return out;
}

// The store is derived data: a file SQLite cannot read is moved aside, kept
// as it was, and a new store is made in its place.
TEST(HashTreeStore, AnUnreadableFileIsSetAsideAndMadeAnew) {
    test_support::TempDir tmp;
    const auto path = tmp / "hashtree.db";
    const auto aside = tmp / "hashtree.db.damaged";
    // The temporary store is closed at the end of this statement, leaving a finished file whose
    // names serve as the reference for each case.
    ASSERT_TRUE(HashTreeStore::open(tmp / "fresh.db", *platform::linux_file_system()).ok());
    const std::string fresh_names = schema_names(tmp / "fresh.db");
    // Guards the later comparison: without it, two "<unreadable>" results would count as equal
    // schemas.
    ASSERT_NE(fresh_names.find("hashtree_leaves"), std::string::npos);
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> damage;  // from a real store's bytes
    };
    // The junk has no SQLite header at all. The halved file still starts with a valid one, so it
    // is found out only by looking past the header.
    const std::vector<Case> cases = {
        {"junk", [](const std::string&) { return std::string(6800, 'j'); }},
        {"cut in half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
    };
    for (const auto& c : cases) {
        // Clears away the new store of the previous case. Its ".damaged" file stays, so the second
        // case also shows that an earlier set-aside file is replaced.
        std::filesystem::remove(path);
        {
            auto s = HashTreeStore::open(path, *platform::linux_file_system());
            ASSERT_TRUE(s.ok()) << s.error().message();
            std::vector<LeafRow> rows;
            // Enough rows to spread the database over many pages, so that cutting the file in half
            // loses pages the schema needs or the header counts. Segments wrap at 1024: row 1024
            // is in segment 0 again.
            for (int i = 0; i < 3000; ++i) rows.push_back(leaf(0, 10001 + i, i % 1024));
            ASSERT_TRUE((*s)->put_leaves(rows).ok());
            // Moves the rows out of the WAL into the main file; otherwise the bytes read below
            // could lack most of them.
            ASSERT_TRUE((*s)->with_connection(
                [](db::sqlite::Connection& conn) { return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok(); }));
        }
        // The damaged file has to stand alone, as a leftover WAL could supply good pages over the
        // bad ones. Removing a file that is not there is no error.
        for (const char* j : {"-wal", "-shm"}) std::filesystem::remove(tmp / (std::string("hashtree.db") + j));
        const std::string damaged = c.damage(file_bytes(path));
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before it is read again.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        // Checks the premise: SQLite itself must refuse the file, or the case would prove nothing.
        ASSERT_EQ(schema_names(path), "<unreadable>") << c.what;

        auto sink = std::make_shared<log::CaptureSink>();
        // The sinks are global to the log, so they are emptied again right after the open and only
        // its messages are captured.
        log::set_sinks({sink});
        auto s = HashTreeStore::open(path, *platform::linux_file_system());
        log::set_sinks({});
        ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().message();
        EXPECT_TRUE(sink->contains("Unreadable hash-tree database set aside, a new one is made")) << c.what;
        EXPECT_EQ(file_bytes(aside), damaged) << c.what;
        EXPECT_EQ(schema_names(path), fresh_names) << c.what;
        ASSERT_TRUE((*s)->put_leaf(leaf(0, 10001, 3)).ok()) << c.what;
        // A count of 1 shows that none of the 3000 earlier leaves came into the new store.
        EXPECT_EQ(count(**s, "hashtree_leaves"), 1) << c.what;
    }
}

// A WAL of another database beside the file is read over it: the pair is set
// aside as it was (nothing of the WAL copied into the file) and a new tree
// is made.
TEST(HashTreeStore, AnotherDatabasesWalBesideItIsSetAsideWithTheFile) {
    for (const auto& wal : db::testing::other_wals()) {
        SCOPED_TRACE(wal.name);
        test_support::TempDir tmp;
        const std::string path = tmp.file("hashtree.db");
        {
            auto s = HashTreeStore::open(path, *platform::linux_file_system());
            ASSERT_TRUE(s.ok()) << s.error().message();
            std::vector<LeafRow> rows;
            for (int i = 0; i < 300; ++i) rows.push_back(leaf(0, 10001 + i, i % 1024));
            ASSERT_TRUE((*s)->put_leaves(rows).ok());
        }
        // The store above is closed by now, so its own checkpoint on close cannot mix with the WAL
        // placed here.
        db::testing::place_other_wal(path, wal);
        // Read after the WAL is in place and before the open, so the comparison covers exactly
        // what open found.
        const std::string before = db::testing::whole_file(path);
        const std::string its_wal = db::testing::whole_file(path + "-wal");

        auto s = HashTreeStore::open(path, *platform::linux_file_system());
        ASSERT_TRUE(s.ok()) << s.error().message();
        // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message and not two
        // whole binary files.
        EXPECT_TRUE(db::testing::whole_file(path + ".damaged") == before) << "the file was not kept as it was";
        EXPECT_TRUE(db::testing::whole_file(path + ".damaged-wal") == its_wal) << "the WAL went elsewhere";
        ASSERT_TRUE((*s)->put_leaf(leaf(0, 10001, 3)).ok());
        // The 300 leaves went aside with the old file, so only the one just written is counted.
        EXPECT_EQ(count(**s, "hashtree_leaves"), 1);
        EXPECT_EQ(schema_rows(**s).size(), 4u);
    }
}

TEST(HashTreeStore, ItsFolderIsMadeThroughTheGivenFileSystem) {
    test_support::TempDir tmp;
    const auto path = tmp / "a" / "hashtree.db";
    platform::FaultyFileSystem faulty;
    // With mkdir refused, open has to fail, and the absent folder shows that it was not made by
    // another route around the given file system.
    faulty.fail_every("mkdir", EACCES);
    EXPECT_FALSE(HashTreeStore::open(path, faulty).ok());
    EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
    faulty.reset();
    ASSERT_TRUE(HashTreeStore::open(path, faulty).ok());
    auto calls = faulty.calls();
    // The recorded call shows that the existence check also goes through the given file system.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stat " + path.string()), calls.end());
}

TEST(HashTreeStore, ReplaceSemanticsAndDirtyMarks) {
    auto s = *HashTreeStore::open(":memory:", *platform::linux_file_system());
    ASSERT_TRUE(s->put_leaf(leaf(0, 10001, 3, 1)).ok());
    // The same id again with revision 2 and fill 9: the row is replaced, not refused or doubled,
    // and the segment still has a single mark.
    ASSERT_TRUE(s->put_leaf(leaf(0, 10001, 3, 2, 9)).ok());
    EXPECT_EQ(count(*s, "hashtree_leaves"), 1);
    EXPECT_EQ(*s->dirty_segments(), std::vector<std::uint32_t>{3});
    auto got = *s->get_leaf(leaf_bytes(leaf_id(LeafKind::Entry, 10001)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->revision, 2);
    EXPECT_EQ(got->hash, Bytes(20, 9));

    ASSERT_TRUE(s->delete_leaf(leaf_bytes(leaf_id(LeafKind::Tag, 5)), 77).ok());  // not stored
    auto dirty = *s->dirty_segments();
    // Sorted first because the store promises no order for the marks.
    std::sort(dirty.begin(), dirty.end());
    EXPECT_EQ(dirty, (std::vector<std::uint32_t>{3, 77}));
    ASSERT_TRUE(s->clear_dirty_segments().ok());
    EXPECT_TRUE(s->dirty_segments()->empty());

    EXPECT_EQ(*s->put_leaves({leaf(3, 1, 4), leaf(3, 2, 4)}), 2);
    EXPECT_TRUE(s->dirty_segments()->empty());  // batches mark nothing
    ASSERT_TRUE(s->put_node(NodeRow{2, 1, 4, Bytes(20, 1)}).ok());
    // The same level, bucket and node_id as the line before, so the second hash takes the place of
    // the first.
    ASSERT_TRUE(s->put_node(NodeRow{2, 1, 4, Bytes(20, 2)}).ok());
    auto nodes = *s->get_nodes(2, 1);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].hash, Bytes(20, 2));
}

TEST(HashTreeStore, SegmentLeavesComeInBytewiseIdOrder) {
    auto s = *HashTreeStore::open(":memory:", *platform::linux_file_system());
    // Inserted out of order on purpose. Id -1 is stored as ffffffffffffffff, so it sorts after id
    // 2 yet before every id of kind 1, whose leading bytes are higher. The leaf in segment 9 must
    // not appear, which leaves five of the six.
    ASSERT_EQ(*s->put_leaves({leaf(1, 1, 8), leaf(0, -1, 8), leaf(0, 2, 8), leaf(0, 1, 8), leaf(3, 0, 8), leaf(0, 9, 9)}), 6);
    std::vector<std::string> ids;
    auto leaves = s->get_segment_leaves(8);
    ASSERT_TRUE(leaves.ok());
    for (const auto& l : *leaves) ids.push_back(to_hex(l.leaf_id));
    EXPECT_EQ(ids, (std::vector<std::string>{"00000000000000000001", "00000000000000000002", "0000ffffffffffffffff",
                                             "00010000000000000001", "00030000000000000000"}));
}

TEST(HashTreeStore, ClearEmptiesEverything) {
    auto s = *HashTreeStore::open(":memory:", *platform::linux_file_system());
    // Clearing a store that is already empty succeeds too.
    ASSERT_TRUE(s->clear().ok());
    ASSERT_TRUE(s->put_leaf(leaf(0, 10001, 3)).ok());
    ASSERT_TRUE(s->put_node(NodeRow{0, 0, 0, Bytes(20, 1)}).ok());
    ASSERT_TRUE(s->clear().ok());
    // put_leaf also left a mark, so each of the three tables held a row before the second clear.
    for (const char* t : {"hashtree_nodes", "hashtree_leaves", "hashtree_dirty_segments"}) EXPECT_EQ(count(*s, t), 0) << t;
}

TEST(HashTreeStore, AFailingBatchWritesNothing) {
    auto s = *HashTreeStore::open(":memory:", *platform::linux_file_system());
    s->with_connection([](db::sqlite::Connection& c) {
        // RAISE(ABORT) undoes only the statement that fired it and leaves an open transaction
        // open, so rows from earlier statements go away only through the ROLLBACK in run().
        return c.exec("CREATE TRIGGER refuse BEFORE INSERT ON hashtree_leaves WHEN NEW.segment_id = 999 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;").ok();
    });
    // The refused leaf is third of four, so a count of 0 shows that the two ahead of it were not
    // kept.
    auto r = s->put_leaves({leaf(0, 10001, 1), leaf(0, 10002, 2), leaf(0, 10003, 999), leaf(0, 10004, 4)});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(count(*s, "hashtree_leaves"), 0);
    auto one = s->put_leaf(leaf(0, 10005, 999));
    EXPECT_FALSE(one.ok());
    EXPECT_TRUE(s->dirty_segments()->empty());  // the leaf and its mark go together
    // The store goes on working after the failures.
    EXPECT_EQ(*s->put_leaves({leaf(0, 10001, 1)}), 1);
}

// Another connection (a shell, a backup) holding the write lock of the file
// for a moment: each write waits for it and is then stored.
TEST(HashTreeStore, WritesWaitForAnotherConnectionsWriteLock) {
    // The table is the one whose row count the write must change; that change is the proof that
    // the write was stored.
    struct Case {
        const char* what;
        std::function<Result<void, Error>(HashTreeStore&)> write;
        const char* table;
    };
    // The order matters, because every write has to change its table's count. The leaves go from 1
    // to 2, then to 4; the node is the first of its table; removing leaf 10001 adds a mark for
    // segment 5, which had none; and clear comes last, when there are still three leaves to
    // remove.
    const Case cases[] = {
        {"one leaf", [](HashTreeStore& s) { return s.put_leaf(leaf(0, 10001, 3)); }, "hashtree_leaves"},
        {"leaves", [](HashTreeStore& s) -> Result<void, Error> {
             VL_TRY(s.put_leaves({leaf(0, 10002, 4), leaf(0, 10003, 4)}));
             return {};
         }, "hashtree_leaves"},
        {"nodes", [](HashTreeStore& s) -> Result<void, Error> {
             VL_TRY(s.put_nodes({NodeRow{1, 2, 3, Bytes(20, 1)}}));
             return {};
         }, "hashtree_nodes"},
        {"a removed leaf", [](HashTreeStore& s) { return s.delete_leaf(leaf_bytes(leaf_id(LeafKind::Entry, 10001)), 5); },
         "hashtree_dirty_segments"},
        {"clear", [](HashTreeStore& s) { return s.clear(); }, "hashtree_leaves"},
    };
    test_support::TempDir tmp;
    const auto path = tmp / "hashtree.db";
    auto s = HashTreeStore::open(path, *platform::linux_file_system());
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The store's own reads keep the file's pages, as between its writes.
    ASSERT_TRUE((*s)->put_leaf(leaf(0, 1, 1)).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)(*s)->get_segment_leaves(1);
        const std::string before = db::testing::column(path.string(), std::string("SELECT count(*) FROM ") + c.table).at(0);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        // The row is added and removed inside the held transaction, so the counts stay as they
        // were while COMMIT still has changed pages to write.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO hashtree_dirty_segments VALUES (4242); DELETE FROM hashtree_dirty_segments WHERE segment_id = 4242;", nullptr, nullptr, nullptr), SQLITE_OK);
        // From here on only this thread uses the other connection. It holds the lock for a second,
        // so a write that did not wait would fail as busy.
        std::thread release([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
        auto r = c.write(**s);
        // Joined before the checks, so the other connection is closed when the count is read
        // again. Destroying a thread that is still joinable would end the program.
        release.join();
        EXPECT_TRUE(r.ok()) << r.error().message();
        EXPECT_NE(db::testing::column(path.string(), std::string("SELECT count(*) FROM ") + c.table).at(0), before);
    }
}

}  // namespace
}  // namespace vellora::core::hashtree
