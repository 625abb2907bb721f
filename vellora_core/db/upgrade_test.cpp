/*
 * Builds small main.db files as older releases left them, runs the upgrade on them and checks the
 * result through SQL and the captured log. make_v1 writes the oldest layout by hand, and
 * make_version takes such a file through the real steps to a chosen version, so later fixtures
 * depend on the earlier steps working. Each test then calls open_and_upgrade, which closes the
 * database again before the file is read back by path. Log captures are created after the fixture
 * is built, because building it runs and logs the same steps.
 */
#include <gtest/gtest.h>

#include "vellora_core/db/flake.h"
#include "vellora_core/db/setup.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/db/upgrade.h"

namespace vellora::core::db {
namespace {

using testing::column;
using testing::LogCapture;
using testing::TempDir;

std::shared_ptr<Flake> flake() { return Flake::create(1001).value(); }

// A main.db as the first release wrote it: 20 entry columns with tag names,
// entry counters, the change log, sequences and the old tag tables.
void make_v1(const std::string& path, bool with_root_folder_entry = false) {
    // No schema_version row is written, which is what makes this file count as version 1. The
    // folders go in as 30, 10, 20, so ranks that follow ids cannot come from insertion order. The
    // four tag texts cover a leading space, empty pieces between separators, a lone separator and
    // blanks only.
    auto conn = sqlite::Connection::open(path).value();
    std::string sql = R"(
CREATE TABLE entries (id BIGINT NOT NULL PRIMARY KEY, revision INT NOT NULL DEFAULT 1, parent_id BIGINT NOT NULL,
  name TEXT NOT NULL, kind INT(1) NOT NULL, description TEXT NULL, link VARCHAR(255) NULL, tags TEXT NULL,
  size BIGINT NOT NULL, content_type VARCHAR(100) NOT NULL, content_hash VARCHAR(64) NULL, metadata TEXT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  source_path TEXT NULL, name_pinyin TEXT NULL, status BIGINT NOT NULL DEFAULT 0, inode BIGINT NULL,
  mtime BIGINT NULL, is_hidden SMALLINT NOT NULL DEFAULT 0);
CREATE TABLE entry_counters (entry_id BIGINT NOT NULL PRIMARY KEY, file_count INT NOT NULL, folder_count INT NOT NULL);
CREATE TABLE logs (id INTEGER PRIMARY KEY, table_name TEXT, row_key BIGINT, action INT, old_value TEXT, new_value TEXT);
CREATE TABLE kvs (k VARCHAR(100) NOT NULL PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE entry_sequences (entry_id BIGINT, seq BIGINT);
CREATE TABLE folders (id BIGINT);
CREATE TABLE tags (name TEXT);
CREATE TABLE tag_groups (name TEXT);
INSERT INTO tags VALUES ('old');
INSERT INTO kvs VALUES ('state.recent_tags', '["red"]');
INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (30, 1, 'c', 0, 0, 'application/folder');
INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (10, 1, 'a', 0, 0, 'application/folder');
INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (20, 1, 'b', 0, 0, 'application/folder');
INSERT INTO entry_counters VALUES (10, 3, 1);
INSERT INTO entries (id, revision, parent_id, name, kind, tags, size, content_type) VALUES (100, 4, 10, 'x.png', 1, ' red|blue', 1, 'image/png');
INSERT INTO entries (id, revision, parent_id, name, kind, tags, size, content_type) VALUES (101, 1, 10, 'y.png', 1, 'blue||red|', 1, 'image/png');
INSERT INTO entries (id, revision, parent_id, name, kind, tags, size, content_type) VALUES (102, 1, 10, 'z.png', 1, '|', 1, 'image/png');
INSERT INTO entries (id, revision, parent_id, name, kind, tags, size, content_type) VALUES (103, 1, 10, 'w.png', 1, '   ', 1, 'image/png');
)";
    // Optional because the root folder normally has no entry of its own; with one, the ranks of
    // all other folders shift by one place.
    if (with_root_folder_entry)
        sql += "INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (1, -1, 'root', 0, 0, 'application/folder');";
    // A fatal assertion returns from this helper only; the calling test carries on with whatever
    // file exists.
    ASSERT_TRUE(conn.exec(sql).ok());
}

// A v1 file brought to `version` by the steps themselves.
void make_version(const std::string& path, std::uint32_t version) {
    // make_v1 closes its own connection on return, before the next one is opened here.
    make_v1(path);
    auto conn = sqlite::Connection::open(path).value();
    // No step produces version 0, so it is the version 1 layout with an explicit '0' stored.
    if (version == 0) {
        ASSERT_TRUE(conn.exec("INSERT INTO kvs VALUES ('schema_version', '0')").ok());
        return;
    }
    // For version 1 this runs no step and leaves the file without a stored version; for 2 to 9 the
    // last step run stores the number.
    ASSERT_TRUE(upgrade::upgrade_database_to(conn, flake(), 1, version).ok());
}

// Goes through Database::open rather than calling the steps directly, and passes on the error of
// whichever part fails. The database is local, so it is destroyed before the caller inspects the
// file.
Result<void, Error> open_and_upgrade(const std::string& path) {
    auto db = Database::open(*vellora::platform::linux_file_system(), path, std::nullopt, testing::manual_commit());
    if (!db.ok()) return err(db.error());
    return db->upgrade(flake());
}

// Restricted to the upgrade's own log target, so the exact line counts and positions below do not
// depend on what other code logs.
std::vector<std::string> step_lines(const LogCapture& logs) { return logs.messages("vellora_core::db::upgrade"); }

TEST(Upgrade, Version1BecomesVersion10WithItsDataMoved) {
    TempDir dir;
    const auto path = dir.file("main.db");
    make_v1(path);
    LogCapture logs;
    ASSERT_TRUE(open_and_upgrade(path).ok());
    // Steps 8 and 9 both log the same unnumbered schema line, and the trigger line belongs to step
    // 9, so the order of the whole list matters.
    EXPECT_EQ(step_lines(logs),
              (std::vector<std::string>{
                  "Upgrading database version: 1 => 10", "Upgrading database version to 2",
                  "Upgrading database version to 3", "Upgrading database version to 4",
                  "Upgrading database version to 5", "Upgrading database version to 6",
                  "Upgrading database version to 7", "Upgrading database schema", "Upgrading database schema",
                  "Uninstall triggers: log_entries_insert, log_entries_update, log_entries_delete, "
                  "log_folders_insert, log_folders_update, log_folders_delete, log_tags_insert, log_tags_update, "
                  "log_tags_delete, log_tag_groups_insert, log_tag_groups_update, log_tag_groups_delete",
                  "Upgrading database version to 10", "Finish upgrading database to 10"}));

    EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), (std::vector<std::string>{"10"}));
    EXPECT_TRUE(column(path, "SELECT v FROM kvs WHERE k = 'state.recent_tags'").empty());
    // Triggers were active during the upgrade, as the log rows checked further down show, but none
    // may remain at the end.
    EXPECT_TRUE(column(path, "SELECT name FROM sqlite_master WHERE type = 'trigger'").empty());

    // Tags split out of entries: two rows, entries rewritten in first-seen order.
    auto red = column(path, "SELECT id || ',' || revision || ',' || IFNULL(group_id, 'NULL') || ',' || pinyin || ',' || category FROM tags WHERE name = 'red'");
    // Tag ids are not known in advance, so they are read back by name and used to build the
    // expected entry texts.
    auto blue = column(path, "SELECT id FROM tags WHERE name = 'blue'");
    // Both sizes are asserted fatally because red[0] and blue[0] are indexed below.
    ASSERT_EQ(red.size(), 1u);
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_EQ(column(path, "SELECT COUNT(*) FROM tags"), (std::vector<std::string>{"2"}));
    std::string red_id = red[0].substr(0, red[0].find(','));
    // A split-out tag starts at revision 1 without a group, and its category is the capital first
    // letter of its pinyin.
    EXPECT_EQ(red[0], red_id + ",1,NULL,red,R");
    EXPECT_EQ(column(path, "SELECT category FROM tags WHERE name = 'blue'"), (std::vector<std::string>{"B"}));
    // ' red|blue' at revision 4 becomes the two ids in that order at revision 5, and 'blue||red|'
    // keeps blue first while dropping the empty pieces. '|' and blanks hold no tag, so they become
    // NULL, yet their revision still rises from 1 to 2. IFNULL is needed because joining NULL with
    // || would make the whole row NULL.
    EXPECT_EQ(column(path, "SELECT IFNULL(tags, 'NULL') || ':' || revision FROM entries WHERE id >= 100 ORDER BY id"),
              (std::vector<std::string>{red_id + "|" + blue[0] + ":5", blue[0] + "|" + red_id + ":2", "NULL:2",
                                        "NULL:2"}));

    // Folder rows rebuilt from the counters, ranked over all folders; no trash row.
    EXPECT_EQ(column(path, "SELECT entry_id || ',' || revision || ',' || file_count || ',' || folder_count || ',' || "
                           "ranking FROM folders ORDER BY entry_id"),
              (std::vector<std::string>{"1,1,0,0,0", "10,1,3,1,0", "20,1,0,0,1000000000", "30,1,0,0,2000000000"}));
    EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('entry_counters', 'entry_sequences')"),
              (std::vector<std::string>{"0"}));
    // Columns added at the ends of their tables, media tables present.
    EXPECT_EQ(column(path, "SELECT name FROM pragma_table_info('entries') WHERE cid >= 20"),
              (std::vector<std::string>{"is_deleted", "ranking", "rating"}));
    // cid counts from 0, so this skips the first five columns and checks the position of the added
    // ones as well as their presence.
    EXPECT_EQ(column(path, "SELECT name FROM pragma_table_info('folders') WHERE cid >= 5"),
              (std::vector<std::string>{"layout", "sort_by", "sort_order"}));
    EXPECT_EQ(column(path, "SELECT name FROM pragma_table_info('videos') ORDER BY cid DESC LIMIT 1"),
              (std::vector<std::string>{"codec_name"}));
    // The triggers logged the upgrade's own writes.
    EXPECT_EQ(column(path, "SELECT COUNT(*) > 0 FROM logs WHERE table_name = 'tags' AND action = 1"),
              (std::vector<std::string>{"1"}));

    // The same capture serves both runs; without clearing it, the lines of the first upgrade would
    // still be there.
    logs.sink->clear();
    ASSERT_TRUE(open_and_upgrade(path).ok());
    EXPECT_TRUE(step_lines(logs).empty()) << "a version-10 file logs nothing";
}

TEST(Upgrade, EveryOlderVersionReachesTen) {
    // Version 1 is left out because the test above covers it in detail.
    for (std::uint32_t v : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        SCOPED_TRACE("version " + std::to_string(v));
        TempDir dir;
        const auto path = dir.file("main.db");
        make_version(path, v);
        LogCapture logs;
        ASSERT_TRUE(open_and_upgrade(path).ok());
        auto lines = step_lines(logs);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Upgrading database version: " + std::to_string(v) + " => 10");
        EXPECT_EQ(lines.back(), "Finish upgrading database to 10");
        std::size_t steps = 10 - std::max(v, 1u) + (v <= 8 ? 1 : 0);  // step 9 adds "Uninstall triggers"
        EXPECT_EQ(lines.size(), steps + 2);
        EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), (std::vector<std::string>{"10"}));
        EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name = 'sort_order'"),
                  (std::vector<std::string>{"1"}));
        // From version 0 the tags are split during this upgrade, while at 9 the fixture has
        // already done it; either way red and blue must give exactly two rows.
        EXPECT_EQ(column(path, "SELECT COUNT(*) FROM tags"), (std::vector<std::string>{"2"}));
    }
}

TEST(Upgrade, Version7LogsItsThreeSteps) {
    TempDir dir;
    const auto path = dir.file("main.db");
    make_version(path, 7);
    LogCapture logs;
    ASSERT_TRUE(open_and_upgrade(path).ok());
    auto lines = step_lines(logs);
    // Opening line, steps 8, 9 and 10, the trigger line at index 3, and the closing line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Upgrading database version: 7 => 10");
    EXPECT_EQ(lines[1], "Upgrading database schema");
    EXPECT_EQ(lines[2], "Upgrading database schema");
    EXPECT_EQ(lines[4], "Upgrading database version to 10");
}

TEST(Upgrade, FolderEntryOneKeepsTheRootRowAndUpgrades) {
    TempDir dir;
    const auto path = dir.file("main.db");
    make_v1(path, true);
    ASSERT_TRUE(open_and_upgrade(path).ok());
    // Here the root entry takes rank 0 and folder 10 moves to 1000000000. Without that entry,
    // folder 10 has rank 0 itself, beside the root row the upgrade adds.
    EXPECT_EQ(column(path, "SELECT entry_id || ',' || ranking FROM folders ORDER BY entry_id"),
              (std::vector<std::string>{"1,0", "10,1000000000", "20,2000000000", "30,3000000000"}));
    EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), (std::vector<std::string>{"10"}));
}

TEST(Upgrade, RowsAnOlderReleaseLeftThatTheStepsDidNotExpectStillUpgrade) {
    struct Case {
        const char* what;
        std::uint32_t version;
        const char* sql;
        const char* kept;  // the row as the upgrade leaves it
        const char* want;
    };
    // The first case supplies a counter row for folder 1, which has no entry here and for which
    // the upgrade makes a row anyway; exactly one must result. The second checks that a BLOB name
    // stays a BLOB and that metadata containing a zero byte is not cut short.
    for (const Case& c :
         {Case{"a counter row of the root folder", 1, "INSERT INTO entry_counters VALUES (1, 7, 2)",
               "SELECT entry_id FROM folders WHERE entry_id = 1", "1"},
          Case{"BLOBs in an entry whose tags the upgrade rewrites", 2,
               "INSERT INTO entries (id, parent_id, name, kind, tags, size, content_type, metadata) "
               "VALUES (104, 10, X'6869', 1, 'red', 1, 'image/png', X'00FF')",
               "SELECT typeof(name) || ',' || hex(metadata) || ',' || tags FROM entries WHERE id = 104",
               "blob,00FF,"}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir.file("main.db");
        make_version(path, c.version);
        {
            auto conn = sqlite::Connection::open(path).value();
            ASSERT_TRUE(conn.exec(c.sql).ok());
        }
        auto r = open_and_upgrade(path);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), (std::vector<std::string>{"10"}));
        ASSERT_EQ(column(path, c.kept).size(), 1u);
        // Only the start is compared, because the second row ends in a tag id that differs between
        // runs.
        EXPECT_EQ(column(path, c.kept)[0].substr(0, std::string(c.want).size()), c.want);
    }
}

TEST(Upgrade, AFileOfALaterVersionGetsNoIndexOrTableOfOurs) {
    TempDir dir;
    const auto path = dir.file("main.db");
    make_version(path, 9);
    {
        auto conn = sqlite::Connection::open(path).value();
        // The layout stays that of version 9 and only the label says 11, so anything the open or
        // the upgrade creates would show up in the schema comparison.
        ASSERT_TRUE(conn.exec("UPDATE kvs SET v = '11' WHERE k = 'schema_version'").ok());
    }
    const auto schema = [&] { return column(path, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name"); };
    const auto before = schema();
    ASSERT_TRUE(open_and_upgrade(path).ok());
    EXPECT_EQ(schema(), before);
    // The higher number must also survive, not be lowered to 10.
    EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), (std::vector<std::string>{"11"}));
}

TEST(Upgrade, FailedStepLeavesThePreviousVersion) {
    TempDir dir;
    const auto path = dir.file("main.db");
    make_version(path, 4);
    {
        auto conn = sqlite::Connection::open(path).value();
        // Step 5 adds a column of the same name, and SQLite refuses a duplicate, so the step fails
        // partway through the chain.
        ASSERT_TRUE(conn.exec("ALTER TABLE entries ADD COLUMN rating INT NULL").ok());  // step 5 will clash
    }
    LogCapture logs;
    auto r = open_and_upgrade(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sql);
    EXPECT_FALSE(logs.sink->contains("Finish upgrading database to"));
    // The version is stored in the same transaction as the step's changes, so rolling back step 5
    // leaves 4 in place and the file can be upgraded again from there.
    EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), (std::vector<std::string>{"4"}));
    EXPECT_TRUE(column(path, "SELECT name FROM sqlite_master WHERE name = 'media'").empty());
}

TEST(Upgrade, StoredVersionText) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t version;
    };
    // 4294967295 is the largest value that fits 32 bits; one more must fail rather than wrap to 0.
    // Spaces are not trimmed, and a sign needs at least one digit after it.
    for (const Case& c : {Case{"10", true, 10}, Case{"+5", true, 5}, Case{"0", true, 0}, Case{"4294967295", true, 4294967295u},
                          Case{"4294967296", false, 0}, Case{"abc", false, 0}, Case{"", false, 0}, Case{"-1", false, 0},
                          Case{" 7", false, 0}, Case{"7.0", false, 0}, Case{"+", false, 0}}) {
        auto r = upgrade::parse_schema_version(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) {
            EXPECT_EQ(*r, c.version) << c.text;
        }
    }
    TempDir dir;
    const auto path = dir.file("main.db");
    make_version(path, 5);
    {
        auto conn = sqlite::Connection::open(path).value();
        ASSERT_TRUE(conn.exec("UPDATE kvs SET v = '+5' WHERE k = 'schema_version'").ok());
    }
    LogCapture logs;
    ASSERT_TRUE(open_and_upgrade(path).ok());
    // The parsed number is logged, not the stored text, so the plus sign is gone.
    EXPECT_EQ(step_lines(logs).front(), "Upgrading database version: 5 => 10");

    {
        auto conn = sqlite::Connection::open(path).value();
        // The file is fully upgraded by now, so the unreadable text is the only thing that can
        // make the next open fail.
        ASSERT_TRUE(conn.exec("UPDATE kvs SET v = 'ten' WHERE k = 'schema_version'").ok());
    }
    EXPECT_FALSE(open_and_upgrade(path).ok()) << "an unreadable version fails the open";
}

TEST(Upgrade, ScriptHelpers) {
    EXPECT_EQ(upgrade::drop_triggers_script({"a", "b"}), "DROP TRIGGER IF EXISTS a;\nDROP TRIGGER IF EXISTS b;");
    EXPECT_EQ(upgrade::version_statement(4), "REPLACE INTO kvs (k, v) VALUES ('schema_version', '4');");
    TempDir dir;
    auto conn = database::apply_pragmas(dir.file("x.db")).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t (a INT)").ok());
    // The first insert succeeds and the second names a missing table, so the batch fails with work
    // already done that has to be undone.
    EXPECT_FALSE(upgrade::execute_script(conn, "INSERT INTO t VALUES (1); INSERT INTO nope VALUES (2);",
                                         "BEGIN IMMEDIATE").ok());
    EXPECT_EQ(column(dir.file("x.db"), "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"0"}));
    // A count of 0 read by path would also fit a transaction left open, since other connections
    // see only committed rows; this check proves it was really ended.
    EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace vellora::core::db
