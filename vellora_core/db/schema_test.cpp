/*
 * Runs the database layer against real files in temporary folders and mostly checks the outcome
 * through a separate connection, so that what is tested is what reached the disk. The schema tests
 * compare tables, indexes, defaults and the exact SQL text; the open tests put foreign, outdated
 * or interrupted WAL files beside a library and check whether it is refused or recovered. The last
 * tests cover the key-value rows, both how they are written and how strictly their text is read
 * back. Many blocks exist to close a database before its file is inspected, since closing is what
 * moves the WAL into it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/open.h"
#include "vellora_core/db/schema.h"
#include "vellora_core/db/setup.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db {
namespace {

using testing::column;
using testing::TempDir;
using V = std::vector<std::string>;

// The file lies two folders deep in a fresh directory, so opening it must also make the missing
// parent folders.
TEST(Schema, NewFileHoldsExactlyTheVersion10Schema) {
    TempDir dir;
    const auto path = dir.file("nested/folder/main.db");
    {
        auto db = Database::open(*vellora::platform::linux_file_system(), path, std::nullopt, testing::manual_commit());
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->upgrade(Flake::create(1001).value()).ok());
    }
    // The automatic indexes SQLite adds for primary keys that are not the rowid are left out, as
    // their names are SQLite's own. Sorting by type puts the indexes before the tables.
    const char* dump = "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY type, name";
    auto first = column(path, dump);
    // The listing index comes beside the version-10 schema, which it leaves as it is.
    EXPECT_EQ(first, (V{"index idx_entries_content_hash", "index idx_entries_inode",
                        "index idx_entries_parent_id_id",
                        "index idx_entries_parent_id_name",
                        "index idx_entries_ranking", "index idx_tag_groups_name", "index idx_tags_group_id_name",
                        "index idx_tasks_key", "table audios", "table entries", "table folders", "table kvs",
                        "table media", "table remote_events", "table tag_groups", "table tags", "table tasks",
                        "table videos"}));
    EXPECT_EQ(column(path, "SELECT k || '=' || v FROM kvs"), V{"schema_version=10"});
    // Joining anything to NULL with || gives NULL, so the empty layout columns are shown as N;
    // otherwise the whole row would read as NULL. The revision of 1 comes from the column default,
    // as the creation script does not set it.
    EXPECT_EQ(column(path, "SELECT entry_id || ',' || revision || ',' || file_count || ',' || folder_count || ',' || "
                           "ranking || ',' || IFNULL(layout, 'N') || IFNULL(sort_by, 'N') || IFNULL(sort_order, 'N') "
                           "FROM folders ORDER BY entry_id"),
              (V{"1,1,0,0,0,NNN", "2,1,0,0,0,NNN"}));
    // WAL mode is recorded in the file, which is why a new connection sees it after the database
    // has closed.
    EXPECT_EQ(column(path, "PRAGMA journal_mode"), V{"wal"});

    // A second open changes nothing.
    auto before = column(path, "SELECT sql FROM sqlite_master ORDER BY name");
    {
        auto db = Database::open(*vellora::platform::linux_file_system(), path, std::nullopt, testing::manual_commit());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->upgrade(Flake::create(1001).value()).ok());
    }
    EXPECT_EQ(column(path, "SELECT sql FROM sqlite_master ORDER BY name"), before);
    // The two first rows are plain inserts, so a creation script run again would fail or add to
    // them; the count shows the second open did neither.
    EXPECT_EQ(column(path, "SELECT COUNT(*) FROM folders"), V{"2"});
}

// The database object brings the file to its schema at open, without a call to upgrade; the
// statements then go through a raw connection, so the constraints in the file are tested and not
// checks in the C++ code.
TEST(Schema, ConstraintsAndDefaults) {
    TempDir dir;
    const auto path = dir.file("main.db");
    auto db = Database::open(*vellora::platform::linux_file_system(), path, std::nullopt, testing::manual_commit()).value();
    auto conn = sqlite::Connection::open(path).value();
    // SQLite keeps this setting per connection and not in the file. Without it here, the delete at
    // the end would not cascade.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON").ok());
    auto run = [&](const char* sql) { return conn.exec(sql).ok(); };
    EXPECT_TRUE(run("INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (20000, 1, 'a', 1, 0, 'x')"));
    // The id is new, so what refuses this row is the unique index on parent and name, not the
    // primary key.
    EXPECT_FALSE(run("INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (20001, 1, 'a', 1, 0, 'x')"));
    // The digits are revision 1, then ranking, status, is_hidden and is_deleted at 0, then 1 for a
    // filled created_at: "100001".
    EXPECT_EQ(column(path, "SELECT revision || ranking || status || is_hidden || is_deleted || (created_at IS NOT NULL) FROM entries"),
              V{"100001"});
    EXPECT_TRUE(run("INSERT INTO tag_groups (id, name, pinyin) VALUES (5, 'g', 'g')"));
    // Groups start at ranking 1, while entries and folders start at 0.
    EXPECT_EQ(column(path, "SELECT ranking FROM tag_groups"), V{"1"});
    EXPECT_FALSE(run("INSERT INTO tag_groups (id, name, pinyin) VALUES (6, 'g', 'g')"));
    EXPECT_TRUE(run("INSERT INTO tags (id, name, pinyin, category) VALUES (1, 't', 't', 'T')"));
    // Neither tag has a group. This is refused because the index reads a missing group as 0; with
    // bare NULLs both rows would fit. The same name inside group 5 is free once, then taken.
    EXPECT_FALSE(run("INSERT INTO tags (id, name, pinyin, category) VALUES (2, 't', 't', 'T')"));
    EXPECT_TRUE(run("INSERT INTO tags (id, group_id, name, pinyin, category) VALUES (3, 5, 't', 't', 'T')"));
    EXPECT_FALSE(run("INSERT INTO tags (id, group_id, name, pinyin, category) VALUES (4, 5, 't', 't', 'T')"));
    // Stream rows follow their entry.
    EXPECT_TRUE(run("INSERT INTO media (entry_id, duration, stream_count, chapter_count, bit_rate) VALUES (20000, 1.5, 1, 0, 4294967396)"));
    // 4294967396 is 2^32 + 100, so a value cut to 32 bits would read back as 100.
    EXPECT_TRUE(run("INSERT INTO videos (entry_id, stream_index, bit_rate) VALUES (20000, 0, 4294967396)"));
    EXPECT_EQ(column(path, "SELECT bit_rate FROM videos"), V{"4294967396"}) << "bit rates keep 64 bits";
    // One delete on entries must empty both tables below it, media and videos, through their ON
    // DELETE CASCADE.
    EXPECT_TRUE(run("DELETE FROM entries WHERE id = 20000"));
    EXPECT_EQ(column(path, "SELECT (SELECT COUNT(*) FROM media) + (SELECT COUNT(*) FROM videos)"), V{"0"});
}

// The comparisons are exact down to the spaces: one before a column, two before a constraint.
// SQLite keeps the body of a CREATE TABLE as it was written, so a change of layout here changes
// what new files store.
TEST(Schema, TextBuilders) {
    EXPECT_EQ(schema::create_table_sql("t", {{"a", "INT"}}), "CREATE TABLE IF NOT EXISTS t (\n a INT\n);");
    EXPECT_EQ(schema::create_table_sql("t", {{"a", "INT"}, {"b", "TEXT"}}, {"PRIMARY KEY (a)"}),
              "CREATE TABLE IF NOT EXISTS t (\n a INT,\n b TEXT,\n  PRIMARY KEY (a)\n);");
    EXPECT_EQ(schema::json_object_sql("new", {"id"}),
              "json_object('id', CASE WHEN typeof(new.id) = 'blob' THEN hex(new.id) ELSE new.id END)");
    EXPECT_EQ(schema::drop_log_triggers_sql("tags"),
              "DROP TRIGGER IF EXISTS log_tags_insert;\nDROP TRIGGER IF EXISTS log_tags_update;\n"
              "DROP TRIGGER IF EXISTS log_tags_delete;");
    // The version insert follows the closing ");" of kvs with no line break, since it belongs to
    // the same piece of the script. The search covers just this part of the long text.
    EXPECT_NE(schema::init_sql().find("CREATE TABLE IF NOT EXISTS kvs (\n            k VARCHAR(100) NOT NULL PRIMARY "
                                      "KEY,\n            v TEXT NOT NULL\n        );INSERT INTO kvs (k, v) VALUES "
                                      "('schema_version', '10');"),
              std::string::npos);
}

// Sets up a file on which creation must fail part of the way, then checks that the steps before
// the failure were undone.
TEST(Schema, FailedCreationLeavesNoHalfMadeFile) {
    TempDir dir;
    const auto path = dir.file("main.db");
    auto conn = database::apply_pragmas(path).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE media (x INT); INSERT INTO media VALUES (1);").ok());
    // The row with entry_id 2 collides with the second first row in init_sql. By then that script
    // has made entries with its indexes and added folder row 1, so there is work to roll back.
    ASSERT_TRUE(conn.exec("CREATE TABLE folders (entry_id INT PRIMARY KEY, file_count INT, folder_count INT, ranking INT); INSERT INTO folders VALUES (2, 0, 0, 0);").ok());
    EXPECT_FALSE(database::create_schema(conn).ok());
    // The two tables put there by the test remain and no entries table appears, which shows the
    // earlier steps did not stay.
    EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), (V{"folders", "media"}));
}

// Two programs opening the same file of an earlier build at once, while a
// third (a shell, a backup) holds its write lock for a moment: both wait for
// it, the index is made once and neither fails on the other's.
TEST(Schema, TwoProgramsGivingAnOlderFileItsListingIndexAtOnceBothSucceed) {
    struct Case {
        const char* what;
        const char* earlier;  // what makes the file look as an earlier build left it
    };
    // The first case lacks the index. The second has one of the right name but with two columns,
    // so looking for the name alone would wrongly accept it; it also has per-key indexes that must
    // go. DROP INDEX without IF EXISTS relies on create_schema having made the index.
    const Case cases[] = {
        {"no folder index", "DROP INDEX idx_entries_parent_id_id;"},
        {"a narrow folder index and one index per sort key",
         "DROP INDEX idx_entries_parent_id_id; CREATE INDEX idx_entries_parent_id_id ON entries (parent_id, id);"
         "CREATE INDEX idx_entries_list_size ON entries (parent_id, size);"
         "CREATE INDEX idx_entries_list_rating ON entries (parent_id, rating);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir.file("main.db");
        {
            // The connection closes at the end of this block, so the older state is complete in
            // the file before the lock is taken and the threads start.
            auto conn = database::apply_pragmas(path).value();
            ASSERT_TRUE(database::create_schema(conn).ok());
            ASSERT_TRUE(conn.exec(c.earlier).ok());
        }
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once without changing anything, so other
        // connections can read but not write until the rollback.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // Both slots exist before a thread starts and the vector is not resized later, so the
        // references the threads hold stay valid. Each thread writes its own slot, which needs no
        // lock.
        std::vector<std::optional<Result<void, Error>>> results(2);
        std::vector<std::thread> programs;
        for (auto& slot : results)
            programs.emplace_back([&path, &slot] {
                // Each thread opens its own connection, as two programs would. Errors are stored
                // in the slot and judged by the main thread after the join.
                auto conn = database::apply_pragmas(path);
                if (!conn.ok()) {
                    slot.emplace(err(std::move(conn).error()));
                    return;
                }
                slot.emplace(database::ensure_listing_indexes(*conn));
            });
        // Gives both threads time to run into the held lock before it is released. Their
        // connections must wait longer than this second, or they would report a busy database.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        for (auto& t : programs) t.join();
        for (auto& r : results) {
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->ok()) << r->error().message();
        }
        // Reads the columns in index order. The narrow index of the second case must have been
        // replaced by this wide one under the same name, and the other case must end with the same
        // list.
        EXPECT_EQ(column(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('idx_entries_parent_id_id') ORDER BY seqno)"),
                  V{"parent_id,id,kind,ranking,size,rating,created_at,updated_at"});
        // The indexes for single sort keys must be gone, as the wide index carries size and rating
        // itself.
        EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_entries_list%'"), V{});
    }
}

TEST(OpenMainDatabase, OpensUpgradesAndHandsOverToTheStore) {
    TempDir dir;
    testing::LogCapture logs;
    bool store_saw_v10 = false;
    // Store is a plain int here, as the function needs no more of it than that it can be moved.
    // The callback checks the version row to prove that the upgrade runs before the store opens.
    auto r = open_main_database<int>(*platform::linux_file_system(), dir.file("main.db"), std::nullopt, Flake::create(1001).value(),
                                     [&](Database& db) -> Result<int, Error> {
                                         store_saw_v10 = vellora::core::db::kv::get_text(db, "schema_version")->value_or("") == "10";
                                         return 7;
                                     });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(store_saw_v10);
    EXPECT_EQ(r->second, 7);

    auto bad = open_main_database<int>(*platform::linux_file_system(), dir.path().string(), std::nullopt, Flake::create(1001).value(),
                                       [](Database&) -> Result<int, Error> { return 0; });
    EXPECT_FALSE(bad.ok()) << "a folder is no database file";
    // The test leaves open which of the two steps notices the folder; either way the failure must
    // be logged as well as returned.
    EXPECT_TRUE(logs.sink->contains("Failed to open database") || logs.sink->contains("Failed to upgrade database"));
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so two
// missing files would compare equal; callers must make sure the file exists.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A WAL left beside a library's file by another database (a file restored
// from a backup keeps the old one) is refused: the open fails and the file's
// bytes stay as they were (no connection of the refused open copies the WAL
// into it as it closes), and it opens with its rows once the stray WAL is
// gone, its own WAL then copied in and removed on close as always.
TEST(OpenMainDatabase, RefusesAnotherDatabasesWalAndLeavesTheFileAlone) {
    struct Case {
        const char* name;
        const char* other_sql;  // the other database's commits, all still in its WAL
    };
    // The cases differ in what the stray WAL would show if it were believed: an empty schema,
    // tables of another program, or a kvs table with a schema_version of 2 that resembles a
    // library. The 20000-byte blob makes the last one run over more than a few small pages.
    const Case cases[] = {
        {"last commit leaves no table", "CREATE TABLE t (x INT); INSERT INTO t VALUES (1); DROP TABLE t;"},
        {"one empty table dropped", "CREATE TABLE u (y TEXT); DROP TABLE u;"},
        {"tables of another kind", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                   "INSERT INTO notes (body) VALUES ('a'), ('b');"
                                   "CREATE INDEX idx_notes_body ON notes (body);"},
        {"a store's file with a version row",
         "CREATE TABLE kvs (k VARCHAR(100) NOT NULL PRIMARY KEY, v TEXT NOT NULL);"
         "INSERT INTO kvs (k, v) VALUES ('schema_version', '2');"
         "CREATE TABLE thumbnails (id INTEGER PRIMARY KEY, data BLOB);"
         "INSERT INTO thumbnails (data) VALUES (zeroblob(20000));"},
    };
    // `mark` names a state row the open writes, none for an open that writes nothing.
    auto opener = [](const std::string& path, const char* mark) {
        return open_main_database<int>(*platform::linux_file_system(), path, std::nullopt, Flake::create(1001).value(),
                                       [mark](Database& db) -> Result<int, Error> {
                                           if (mark) VL_TRY(kv::set_json_state(db, mark, "7"));
                                           return 1;
                                       });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.file("main.db");
        {
            // Makes the library and writes the row "mark", which must still be there after the
            // refusal. The result dies with the block, so the database closes before its files are
            // looked at.
            auto r = opener(path, "mark");
            ASSERT_TRUE(r.ok()) << r.error().message();
        }
        // Shows the close moved everything into the main file. It also keeps the path free for
        // copy_file, which by default fails on an existing target.
        ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
        const auto other = dir.file("other.db");
        {
            auto conn = sqlite::Connection::open(other).value();
            // Automatic checkpoints are turned off so that the commits stay in the WAL and are not
            // moved into other.db.
            ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;").ok());
            ASSERT_TRUE(conn.exec(c.other_sql).ok());
            // Closing the last connection normally checkpoints and deletes the WAL, which would
            // leave nothing to copy.
            conn.skip_checkpoint_on_close();
        }
        std::filesystem::copy_file(other + "-wal", path + "-wal");
        const std::string before = bytes_of(path);
        ASSERT_FALSE(before.empty());

        testing::LogCapture logs;
        auto refused = opener(path, nullptr);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message().find("another database's?"), std::string::npos) << refused.error().message();
        // Compared through EXPECT_TRUE, so that a failure does not print two whole binary files.
        EXPECT_TRUE(bytes_of(path) == before) << "the file changed";

        std::filesystem::remove(path + "-wal");
        // The shared-memory file is an index of the WAL that was just removed, so it goes too.
        // Removing a file that is not there is no error for this function.
        std::filesystem::remove(path + "-shm");
        // The returned database is a temporary and closes at the end of this statement, before the
        // next line looks for the WAL.
        ASSERT_TRUE(opener(path, "again").ok());
        EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "an accepted open checkpoints on close";
        // Both rows must be there: "mark" shows the refused open lost nothing, "again" shows the
        // file can be written once more.
        EXPECT_EQ(column(path, "SELECT k || '=' || v FROM kvs WHERE k IN ('mark', 'again') ORDER BY k"),
                  (V{"again=7", "mark=7"}));
        EXPECT_EQ(column(path, "SELECT v FROM kvs WHERE k = 'schema_version'"), V{"10"});
    }
}

// A library's WAL read over another library's file (same tables, other
// pages) is refused and both files stay as they were; a WAL a kill left
// beside the library's own file, even one whose checkpoint was cut short, is
// taken and its commits are there.
TEST(OpenMainDatabase, RefusesAnotherLibrarysWalAndTakesItsOwnAfterAKill) {
    // Each open of a library writes `mark`; `rows` more state rows make its pages.
    auto library = [](const std::string& path, const std::string& mark, int rows, const std::function<void()>& while_open) {
        // The lambda returns nothing because ASSERT_TRUE needs a void function. The database lives
        // in r, so it closes when the lambda ends, after while_open has run.
        auto r = open_main_database<int>(
            *platform::linux_file_system(), path, std::nullopt, Flake::create(1001).value(),
            [&](Database& db) -> Result<int, Error> {
                // OR IGNORE lets the same library be opened several times, as later cases do,
                // without failing on a row with id 1 that is already there.
                VL_TRY(db.execute<std::monostate>([](sqlite::Connection& c, EventList*) -> Result<std::monostate, Error> {
                    VL_TRY(lift(c.exec("INSERT OR IGNORE INTO entries (id, revision, parent_id, name, kind, size, "
                                       "content_type, ranking, created_at, updated_at, status) VALUES (1, 1, -1, "
                                       "'Vellora', 0, 0, 'unknown', 0, strftime('%Y-%m-%d %H:%M:%f', 'now'), "
                                       "strftime('%Y-%m-%d %H:%M:%f', 'now'), 64)")));
                    return std::monostate{};
                }));
                // Each filler row holds about 300 bytes, so 60 of them make some 18000 bytes and
                // spread over several pages. The index is added to the mark, giving keys such as
                // a0 to a59, so they do not replace the mark itself.
                for (int i = 0; i < rows; ++i) VL_TRY(kv::set_json_state(db, mark + std::to_string(i), "\"" + std::string(300, 'x') + "\""));
                VL_TRY(kv::set_json_state(db, mark, "7"));
                // The commit must come before while_open: a copy taken earlier would lack the rows
                // still waiting in the batch.
                VL_TRY(db.commit());
                // Runs while the database is still open, the moment at which its files look as a
                // killed program leaves them; after the close there would be no WAL to copy.
                if (while_open) while_open();
                return 1;
            });
        ASSERT_TRUE(r.ok()) << r.error().message();
    };
    struct Case {
        const char* name;
        // Leaves `path` with a WAL beside it.
        std::function<void(TempDir&, const std::string& path)> make;
        bool refused;
        V marks;  // the marks read once opened
    };
    // In the refused cases the WAL does not belong to the state of the file beside it, so just the
    // file's own mark may remain. In the accepted ones the WAL's mark "b" and the new "again" must
    // appear too.
    const Case cases[] = {
        {"another library's WAL holding its whole file",
         [&](TempDir& dir, const std::string& path) {
             library(path, "a", 60, nullptr);
             const auto other = dir.file("other.db");
             // The other library is created and filled in a single open and copied before it
             // closes, so its WAL starts from an empty file.
             library(other, "b", 90, [&] { testing::copy_as_a_kill_leaves(other, dir.file("copy.db")); });
             std::filesystem::copy_file(dir.file("copy.db-wal"), path + "-wal");
         },
         true, V{"a=7"}},
        {"another library's WAL after its own checkpoint",
         [&](TempDir& dir, const std::string& path) {
             library(path, "a", 60, nullptr);
             const auto other = dir.file("other.db");
             // This open closes and moves its rows into other.db, so the WAL copied during the
             // next one holds later changes that make sense on top of that file alone.
             library(other, "b", 40, nullptr);
             library(other, "c", 80, [&] { testing::copy_as_a_kill_leaves(other, dir.file("copy.db")); });
             std::filesystem::copy_file(dir.file("copy.db-wal"), path + "-wal");
         },
         true, V{"a=7"}},
        {"an older copy of the file beside a later WAL",
         [&](TempDir& dir, const std::string& path) {
             library(path, "a", 20, nullptr);
             // Kept from before the "b" and "c" rows. The WAL copied later builds on the file as
             // it was after "b", so the tables and the origin match but the state does not.
             std::filesystem::copy_file(path, dir.file("older.db"));
             library(path, "b", 80, nullptr);
             library(path, "c", 80, [&] { testing::copy_as_a_kill_leaves(path, dir.file("copy.db")); });
             // The library's file is still in place, so the copy must be told to replace it. The
             // WAL copy on the next line needs no such option, as the close before it removed the
             // old WAL.
             std::filesystem::copy_file(dir.file("older.db"), path, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::copy_file(dir.file("copy.db-wal"), path + "-wal");
         },
         true, V{"a=7"}},
        {"its own WAL left by a kill",
         [&](TempDir& dir, const std::string& path) {
             library(path, "a", 40, nullptr);
             library(path, "b", 80, [&] { testing::copy_as_a_kill_leaves(path, dir.file("copy.db")); });
             // Moving both copies over the library gives file and WAL from the same moment, which
             // is what a kill leaves. The mark "b" must then come back.
             std::filesystem::rename(dir.file("copy.db"), path);
             std::filesystem::rename(dir.file("copy.db-wal"), path + "-wal");
         },
         false, V{"a=7", "again=7", "b=7"}},
        {"its own WAL left by a kill during a checkpoint",
         [&](TempDir& dir, const std::string& path) {
             library(path, "a", 40, nullptr);
             library(path, "b", 80, [&] { testing::copy_as_a_kill_leaves(path, dir.file("copy.db")); });
             std::filesystem::rename(dir.file("copy.db"), path);
             std::filesystem::rename(dir.file("copy.db-wal"), path + "-wal");
             // The same as the case before, but with a checkpoint stopped partway, so the file
             // alone may be a mix of old and new pages and the WAL is needed to complete it.
             testing::cut_short_checkpoint(path, 12);
         },
         false, V{"a=7", "again=7", "b=7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.file("main.db");
        c.make(dir, path);
        // Without the shared-memory file the open has to build the index from the WAL itself, as
        // after a restart of the machine.
        std::filesystem::remove(path + "-shm");
        ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
        // Both files are read before the open, since a refusal must leave the WAL untouched as
        // well as the library.
        const std::string before = bytes_of(path), wal = bytes_of(path + "-wal");

        // Kept outside the block so the result can be destroyed, and the database closed, before
        // the bytes are compared; a checkpoint on close would show up in that comparison.
        bool refused = false;
        {
            auto r = open_main_database<int>(*platform::linux_file_system(), path, std::nullopt, Flake::create(1001).value(),
                                             [](Database& db) -> Result<int, Error> {
                                                 // A refused open does not reach this callback, which
                                                 // is why "again" is missing from the marks of the
                                                 // refused cases.
                                                 VL_TRY(kv::set_json_state(db, "again", "7"));
                                                 return 1;
                                             });
            refused = !r.ok();
            EXPECT_EQ(refused, c.refused) << (r.ok() ? "" : r.error().message());
            if (refused) {
                EXPECT_NE(r.error().message().find("another database's"), std::string::npos) << r.error().message();
            }
        }
        if (refused) {
            EXPECT_TRUE(bytes_of(path) == before) << "the file changed";
            EXPECT_TRUE(bytes_of(path + "-wal") == wal) << "the WAL changed";
            // The stray WAL must go before the queries below, because they open the file with a
            // connection of their own that would otherwise meet it.
            std::filesystem::remove(path + "-wal");
            std::filesystem::remove(path + "-shm");
        }
        EXPECT_EQ(column(path, "PRAGMA integrity_check"), V{"ok"});
        // The filler rows hold long strings, so asking for the value 7 leaves the marks. The
        // longest mark, "again", has five letters, which sets the length limit.
        EXPECT_EQ(column(path, "SELECT k || '=' || v FROM kvs WHERE length(k) <= 5 AND v = '7' ORDER BY k"), c.marks);
    }
}

// A new file's folder is made through the file system the database is
// handed: a refused folder is the open's error and nothing is made.
TEST(OpenMainDatabase, MakesTheNewFilesFolderThroughItsFileSystem) {
    TempDir dir;
    platform::FaultyFileSystem files;
    // Makes each mkdir fail with a permission error. If the folder were made by a direct call to
    // the system, this would have no effect and the open would succeed.
    files.fail_every("mkdir", EACCES);
    auto r = Database::open(files, dir.file("database/main.db"), std::nullopt, testing::manual_commit());
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "database"));
    files.reset();
    ASSERT_TRUE(Database::open(files, dir.file("database/main.db"), std::nullopt, testing::manual_commit()).ok());
    auto calls = files.calls();
    // The recorded call names the missing parent folder, which proves that the second open made it
    // through the object it was given.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "mkdir " + (dir.path() / "database").string()), calls.end());
}

// Two ways of writing are told apart here: some setters are visible to another connection at once,
// even with manual commits, while set_json_time waits for the commit.
TEST(Kv, WritesAndTypedReads) {
    TempDir dir;
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt, testing::manual_commit()).value();
    ASSERT_TRUE(kv::set_json_value(db, "config.sync_mode", "true").ok());
    EXPECT_EQ(column(dir.file("main.db"), "SELECT v FROM kvs WHERE k = 'config.sync_mode'"), V{"true"});
    EXPECT_EQ(vellora::core::db::kv::get_bool(db, "config.sync_mode")->value(), true);
    ASSERT_TRUE(kv::set_json_shutdown_status(db, "config.library.shutdown", ShutdownStatus::Crashed).ok());
    EXPECT_EQ(*vellora::core::db::kv::get_text(db, "config.library.shutdown").value(), "{\"status\":\"crashed\"}");
    ASSERT_TRUE(kv::set_json_time(db, "last_update.index_rebuild", Time{100}).ok());
    // Before the commit the reader finds no row and gives an empty value, not an error.
    EXPECT_FALSE(vellora::core::db::kv::get_time(db, "last_update.index_rebuild")->has_value()) << "rides with the batch";
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(*vellora::core::db::kv::get_text(db, "last_update.index_rebuild").value(), "{\"ts\":100}");
    ASSERT_TRUE(kv::set_json_value(db, "index_version", "1").ok());
    // The second write replaces the first, and the text is stored without its outer spaces: " 2 "
    // becomes "2".
    ASSERT_TRUE(kv::set_json_value(db, "index_version", " 2 ").ok());
    EXPECT_EQ(column(dir.file("main.db"), "SELECT v FROM kvs WHERE k = 'index_version'"), V{"2"});
    EXPECT_FALSE(vellora::core::db::kv::get_i64(db, "remote.event.pull_cursor")->has_value());
    // Text that is not valid JSON is refused at the write, with an error kind of its own, so the
    // readers do not meet it later.
    EXPECT_EQ(kv::set_json_value(db, "x", "{").error().kind(), ErrorKind::Json);
    // The first pair is stored under "remote" and the second under "fs". A missing total is
    // written as null and not left out, and reading it back gives an equal value.
    ImportStatus st{{std::nullopt, 0}, {5, 3}};
    ASSERT_TRUE(kv::set_json_import_status(db, "config.library.import", st).ok());
    EXPECT_EQ(*vellora::core::db::kv::get_text(db, "config.library.import").value(),
              "{\"remote\":{\"total\":null,\"done\":0},\"fs\":{\"total\":5,\"done\":3}}");
    EXPECT_EQ(vellora::core::db::kv::get_import_status(db, "config.library.import")->value(), st);
}

TEST(Kv, StrictReaders) {
    // An empty want means the text must be refused. 4294967296 is one more than the largest 32-bit
    // value; 7.0 and a quoted 7 are refused although they look like the number. Spaces around it
    // are accepted.
    struct U32 { const char* text; std::optional<std::uint32_t> want; };
    for (const U32& c : {U32{"7", 7u}, U32{" 7 ", 7u}, U32{"-1", {}}, U32{"4294967296", {}}, U32{"7.0", {}},
                         U32{"\"7\"", {}}, U32{"7x", {}}}) {
        auto r = kv::parse_u32(c.text);
        EXPECT_EQ(r.ok(), c.want.has_value()) << c.text;
        if (r.ok() && c.want) {
            EXPECT_EQ(*r, *c.want);
        }
    }
    EXPECT_EQ(*kv::parse_i64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(*kv::parse_i64("-5"), -5);
    // One more than INT64_MAX is an error and does not wrap or get rounded.
    EXPECT_FALSE(kv::parse_i64("9223372036854775808").ok());
    EXPECT_FALSE(kv::parse_bool("1").ok());
    EXPECT_EQ(*kv::parse_shutdown_status("{\"status\":\"graceful\"}"), ShutdownStatus::Graceful);
    // The status is accepted as an object and in no other form tried here: a bare string, unquoted
    // text and an array are refused, although the import record and the time do have an array
    // form.
    EXPECT_FALSE(kv::parse_shutdown_status("\"graceful\"").ok());
    EXPECT_FALSE(kv::parse_shutdown_status("graceful").ok());
    EXPECT_FALSE(kv::parse_shutdown_status("[\"crashed\"]").ok());
    // The import record in its array form too; repeated keys are refused.
    EXPECT_EQ(*kv::parse_import_status("[[5,2],[null,1]]"), (ImportStatus{{5, 2}, {std::nullopt, 1}}));
    // Fields are matched by name, so "fs" may come first and still lands in the second pair. A
    // missing total reads as no value, while a missing "fs" record, tested below, is an error.
    EXPECT_EQ(*kv::parse_import_status(R"({"fs":{"done":1},"remote":{"total":3,"done":0}})"),
              (ImportStatus{{3, 0}, {std::nullopt, 1}}));
    EXPECT_FALSE(kv::parse_import_status(R"({"remote":{"done":1},"remote":{"done":1},"fs":{"done":1}})").ok());
    EXPECT_FALSE(kv::parse_import_status(R"({"remote":{"done":1}})").ok());

    struct T { const char* text; std::optional<std::int64_t> ts; };
    // An array must hold exactly one number: [5] passes, [] and [1,2] do not. An unknown field is
    // skipped even if its value is nested, but a fraction, a string, or a repeated ts is refused.
    for (const T& c : {T{"{\"ts\":5}", 5}, T{"[5]", 5}, T{"{\"x\":[1,{}],\"ts\":5}", 5}, T{"{\"ts\":1.5}", {}},
                       T{"{}", {}}, T{"[]", {}}, T{"[1,2]", {}}, T{"{\"ts\":1,\"ts\":2}", {}}, T{"{\"ts\":\"1\"}", {}}}) {
        auto r = kv::parse_time(c.text);
        EXPECT_EQ(r.ok(), c.ts.has_value()) << c.text;
        if (r.ok() && c.ts) {
            EXPECT_EQ(r->ts, *c.ts);
        }
    }
    // The message must tell a missing field from a repeated one, so both texts are checked and not
    // just the failure.
    EXPECT_NE(kv::parse_time("{}").error().message().find("missing field"), std::string::npos);
    EXPECT_NE(kv::parse_time("{\"ts\":1,\"ts\":2}").error().message().find("duplicate field"), std::string::npos);
}

}  // namespace
}  // namespace vellora::core::db
