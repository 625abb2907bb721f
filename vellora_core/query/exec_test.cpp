// The statements run against real SQLite files with the tables they address.
#include <gtest/gtest.h>

#include "vellora_core/query/entry_reads.h"
#include "vellora_core/query/entry_writes.h"
#include "vellora_core/query/folder_statements.h"
#include "vellora_core/query/hashtree_statements.h"
#include "vellora_core/query/media_statements.h"
#include "vellora_core/query/side_statements.h"
#include "vellora_core/query/tag_statements.h"
#include "vellora_core/query/task_statements.h"
#include "vellora_core/query/test_support.h"

namespace vellora::core::query {
namespace {

using testing::as_int;
using testing::as_text;
using testing::is_null;
using testing::TestDb;

// Tests read result cells by position, and on entries those positions follow this column order, so
// 3 is name, 17 is name_pinyin and 18 is status. The tag index wraps group_id in IFNULL because
// SQLite treats NULLs in a unique index as distinct; without it, two ungrouped tags could share a
// name.
const char* kMainSchema = R"(
CREATE TABLE entries (id BIGINT NOT NULL PRIMARY KEY, revision INT NOT NULL DEFAULT 1, parent_id BIGINT NOT NULL,
  name TEXT NOT NULL, kind INT(1) NOT NULL, description TEXT NULL, link VARCHAR(255) NULL, tags TEXT NULL,
  rating INT NULL, size BIGINT NOT NULL, content_type VARCHAR(100) NOT NULL, content_hash VARCHAR(64) NULL,
  metadata TEXT NULL, ranking BIGINT NOT NULL DEFAULT 0, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, source_path TEXT NULL, name_pinyin TEXT NULL,
  status BIGINT NOT NULL DEFAULT 0, inode BIGINT NULL, mtime BIGINT NULL, is_hidden SMALLINT NOT NULL DEFAULT 0,
  is_deleted INT(1) NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX idx_entries_parent_id_name ON entries (parent_id, name);
CREATE TABLE folders (entry_id BIGINT NOT NULL PRIMARY KEY, revision INT NOT NULL DEFAULT 1,
  file_count INT NOT NULL DEFAULT 0, folder_count INT NOT NULL DEFAULT 0, ranking BIGINT NOT NULL DEFAULT 0,
  layout VARCHAR(64) NULL, sort_by VARCHAR(64) NULL, sort_order VARCHAR(16) NULL);
CREATE TABLE tags (id BIGINT NOT NULL PRIMARY KEY, revision INT NOT NULL DEFAULT 1, group_id BIGINT NULL,
  name VARCHAR(100) NOT NULL, pinyin VARCHAR(100) NOT NULL, category VARCHAR(1) NOT NULL);
CREATE UNIQUE INDEX idx_tags_group_id_name ON tags (IFNULL(group_id, 0), name);
CREATE TABLE kvs (k VARCHAR(100) NOT NULL PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE remote_events (id INTEGER PRIMARY KEY, revision INT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, data TEXT NOT NULL);
CREATE TABLE media (entry_id BIGINT NOT NULL PRIMARY KEY, duration REAL NOT NULL, bit_rate INT NULL,
  stream_count INT NOT NULL, chapter_count INT NOT NULL, format VARCHAR(128) NOT NULL, extra TEXT NULL);
CREATE TABLE audios (entry_id BIGINT NOT NULL, stream_index INT NULL, channel_count INT NULL, codec_name VARCHAR(64) NULL,
  codec_tag VARCHAR(4) NULL, bit_rate INT NULL, max_bit_rate INT NULL, bpm INT NULL, extra TEXT NULL);
)";

db::DateTime at_ms(std::int64_t ms) { return db::DateTime(std::chrono::milliseconds(ms)); }

// Ranking equals the id and both times grow with it (10001 gives 1700000010001 ms), so ascending
// ids, rankings and times agree unless a test overrides one. Fields not set here keep the defaults
// of db::Entry.
db::Entry entry(std::int64_t id, std::int64_t parent, std::string name, db::EntryKind kind = db::EntryKind::File) {
    db::Entry e;
    e.id = id;
    e.parent_id = parent;
    e.name = std::move(name);
    e.kind = kind;
    e.ranking = id;
    e.created_at = e.updated_at = at_ms(1700000000000 + id);
    return e;
}

// GoogleTest builds a new fixture object for each TEST_F, so the constructor creates the schema
// again for each test. The tests rely on starting with empty tables, as they reuse ids such as
// 10001.
class MainDb : public ::testing::Test {
protected:
    MainDb() : db("query-main") { db.exec(kMainSchema); }
    // Takes the first cell of each row and keeps the row order, so a comparison with a literal
    // list checks the sorting as well as the membership. The first selected column must be an
    // integer.
    std::vector<std::int64_t> ids(const QResult<Statement>& st) {
        std::vector<std::int64_t> out;
        for (auto& r : db.run(st)) out.push_back(as_int(r[0]));
        return out;
    }
    TestDb db;
};

TEST_F(MainDb, EntryInsertAndWholeRowWrites) {
    db.run(create_entry_with_conn(entry(10001, 1, "a.png")));
    auto row = db.run(fetch_entry_with_conn(10001)).at(0);
    ASSERT_EQ(row.size(), 23u);
    // These positions are description, link, tags, rating, content_hash, source_path, name_pinyin,
    // inode and mtime. Fields the entry left unset must arrive as NULL, not as empty text or zero.
    for (int c : {5, 6, 7, 8, 11, 16, 17, 19, 20}) EXPECT_TRUE(is_null(row[c])) << c;
    EXPECT_TRUE(is_null(row[12]));  // metadata without keys

    // Renaming twice raises the revision by two; status writes leave it alone.
    db.run(update_entry_name(10001, "b.png", std::nullopt, at_ms(1)));
    // The first rename passed no pinyin and this one does. The value set here is what the later
    // patch must leave alone.
    db.run(update_entry_name(10001, "c.png", std::string("c.png-py"), at_ms(2)));
    db.run(add_entry_status(10001, 0, 0x40));
    row = db.run(fetch_entry_with_conn(10001)).at(0);
    EXPECT_EQ(as_int(row[1]), 3);
    EXPECT_EQ(as_text(row[3]), "c.png");
    EXPECT_EQ(as_int(row[18]), 0x40);

    // A patch with only the name keeps pinyin, time and revision; "none" clears.
    db.run(update_entry_description(10001, std::string("d"), at_ms(3)));
    EntryPatch p;
    p.name = "e.png";
    // An emplaced but empty description counts as present, so the patch writes NULL over "d".
    // Leaving the member untouched would mean "keep the stored text".
    p.description.emplace();
    db.run(update_entry(10001, p));
    row = db.run(fetch_entry_with_conn(10001)).at(0);
    EXPECT_EQ(as_text(row[3]), "e.png");
    EXPECT_EQ(as_text(row[17]), "c.png-py");
    EXPECT_TRUE(is_null(row[5]));
    // The count is 1 from the insert, plus two renames, plus one description write. The status
    // write and the patch add nothing.
    EXPECT_EQ(as_int(row[1]), 4);
    // A patch without fields has nothing to assign, so building it fails and no statement comes
    // back to run.
    EXPECT_FALSE(update_entry(10001, EntryPatch{}).ok());

    // A second entry of the folder with the same name breaks the unique index.
    std::string error;
    // The patch above renamed 10001 to e.png under parent 1, so the pair (1, "e.png") is taken
    // although the id is new. Building succeeds, hence value(); the failure appears when SQLite
    // runs the insert, and its message lands in error.
    db.run(create_entry_with_conn(entry(10002, 1, "e.png")).value(), &error);
    EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;

    // Only-online clears the identity and the local blob bits.
    db.run(update_entry_inode(10001, 77, 88, 0, db::EntryKind::File));
    db.run(set_entry_only_online_with_conn(10001, 8191));
    row = db.run(fetch_entry_with_conn(10001)).at(0);
    // The result comes from the passed 8191 and not from the stored status: 8191 without its two
    // lowest bits (value 3) is 8188.
    EXPECT_EQ(as_int(row[18]), 8188);
    EXPECT_TRUE(is_null(row[19]) && is_null(row[20]));
    EXPECT_EQ(as_int(row[21]), 1);
}

TEST_F(MainDb, LookupsListingsAndCounts) {
    // Parent 1 gets two files and a folder, and that folder holds one more file. Parent 2 plays
    // the trash. The expected lists and counts below depend on these eight rows, so adding one
    // changes several of them.
    db.run(create_entry_with_conn(entry(10001, 1, "photo.png")));
    db.run(create_entry_with_conn(entry(10002, 1, "ärger.png")));
    db.run(create_entry_with_conn(entry(10003, 1, "sub", db::EntryKind::Folder)));
    db.run(create_entry_with_conn(entry(10004, 10003, "in-sub.png")));
    // The trash: a trashed folder with a child, and two files with one update time.
    db.run(create_entry_with_conn(entry(10005, 2, "gone", db::EntryKind::Folder)));
    db.run(create_entry_with_conn(entry(10006, 10005, "deep.png")));
    auto t1 = entry(10008, 2, "x.png");
    auto t2 = entry(10007, 2, "y.png");
    // The shared time is later than the other entries' times, so both files lead the trash
    // listing. 10008 is inserted before 10007, so the expected order shows that the tie is not
    // settled by insertion order.
    t1.updated_at = t2.updated_at = at_ms(1800000000000);
    db.run(create_entry_with_conn(t1));
    db.run(create_entry_with_conn(t2));

    EXPECT_EQ(db.run(fetch_entry_by_lower_name_with_conn(1, "PHOTO.PNG")).size(), 1u);
    // SQLite's built-in case folding covers A to Z only. The stored ä therefore never equals Ä,
    // while the next lookup matches because only its ASCII letters differ.
    EXPECT_EQ(db.run(fetch_entry_by_lower_name_with_conn(1, "ÄRGER.PNG")).size(), 0u);  // non-ASCII exact
    EXPECT_EQ(db.run(fetch_entry_by_lower_name_with_conn(1, "äRGER.PNG")).size(), 1u);
    EXPECT_EQ(db.run(fetch_entry_by_name_with_conn(1, "PHOTO.PNG")).size(), 0u);

    // Trash children come with the newest update first, so 10005, the oldest of the three, is
    // last. The children of folder 1 come in ascending order instead.
    EXPECT_EQ(ids(find_children_ids(2)), (std::vector<std::int64_t>{10007, 10008, 10005}));
    EXPECT_EQ(ids(find_children_ids(1)), (std::vector<std::int64_t>{10001, 10002, 10003}));
    // An empty id list must still give a statement that runs, and it must match no rows rather
    // than all of them.
    EXPECT_TRUE(db.run(load_entries_by_ids_with_conn({})).empty());

    // The All listing skips direct trash children but not deeper ones; the count skips the whole tree.
    Query all = Query::make();
    // 10005, 10007 and 10008 have parent 2 and drop out. 10006 stays because its parent is 10005,
    // not the trash itself.
    EXPECT_EQ(ids(query_entries(all, std::nullopt)),
              (std::vector<std::int64_t>{10001, 10002, 10003, 10004, 10006}));
    auto trash_folders = ids(load_all_child_folders_with_conn(2));
    EXPECT_EQ(trash_folders, (std::vector<std::int64_t>{10005}));
    // The count needs the folder ids below the trash, so they are loaded first. Of eight entries,
    // three are direct trash children and 10006 sits in folder 10005, which leaves 4. With an
    // empty folder list 10006 is counted again, which gives 5, the length of the listing above.
    EXPECT_EQ(as_int(db.run(count_in_folder_tree(all, trash_folders)).at(0)[0]), 4);
    EXPECT_EQ(as_int(db.run(count_in_folder_tree(all, {})).at(0)[0]), 5);

    Query rev = Query::make();
    rev.reverse = true;
    // The cursor is exclusive: walking backwards from 10004 starts at 10003, and the limit of 2
    // stops after 10002, before 10001.
    rev.cursor = 10004;
    rev.limit = 2;
    EXPECT_EQ(ids(query_entries(rev, std::nullopt)), (std::vector<std::int64_t>{10003, 10002}));
    Query fwd = Query::with_entry_type(Query::make(), EntryType::File);
    // Moving forward past 10002, the type filter skips the folder 10003 and the trash rule drops
    // 10005, 10007 and 10008, leaving 10004 and 10006.
    fwd.cursor = 10002;
    EXPECT_EQ(ids(query_entries(fwd, std::nullopt)), (std::vector<std::int64_t>{10004, 10006}));

    // Windows around a reference ranking, and the child counts.
    EXPECT_EQ(ids(fetch_entries_above_with_conn(1, 10003, 5)), (std::vector<std::int64_t>{10002, 10001}));
    EXPECT_EQ(ids(fetch_entries_below_with_conn(1, 10001, 1)), (std::vector<std::int64_t>{10002}));
    EXPECT_EQ(as_int(db.run(count_children_of_kind(1, kKindFile)).at(0)[0]), 2);
    // Called without arguments, it counts files in the whole table, trash included: eight entries
    // less the folders 10003 and 10005 make 6.
    EXPECT_EQ(as_int(db.run(count_entries_of_kind_with_conn()).at(0)[0]), 6);
}

TEST_F(MainDb, FoldersTagsAndSideStores) {
    db.run(create_folder_with_conn(FolderColumns{10003, 1, 0, 0, 5, std::string("grid"), std::nullopt, std::nullopt}));
    db.run(update_folder_sort_by(10003, std::string("name")));
    // Writes revision 9 as given instead of adding to the 2 reached by the sort update. The absent
    // layout and sort values in the argument are not taken as "clear".
    db.run(replace_folder_row(FolderColumns{10003, 9, 1, 2, 3, std::nullopt, std::nullopt, std::nullopt}));
    auto f = db.run(fetch_folder_with_conn(10003)).at(0);
    EXPECT_EQ(as_int(f[1]), 9);
    EXPECT_EQ(as_text(f[5]), "grid");  // replace keeps layout and sort settings
    EXPECT_EQ(as_text(f[6]), "name");
    // Here an absent layout does clear the column, unlike in the replace above, and the revision
    // goes from 9 to 10.
    db.run(update_folder_layout(10003, std::nullopt));
    f = db.run(fetch_folder_with_conn(10003)).at(0);
    EXPECT_TRUE(is_null(f[5]));
    EXPECT_EQ(as_int(f[1]), 10);

    db.run(insert_tag(db::Tag{20001, 1, std::nullopt, "Red", "Red", "R"}));
    // The same name is allowed because the index keys differ: (0, "Red") for the ungrouped tag and
    // (7, "Red") for this one.
    db.run(insert_tag(db::Tag{20002, 1, 7, "Red", "Red", "R"}));
    EXPECT_EQ(as_int(db.run(select_ungrouped_tag_by_name("Red")).at(0)[0]), 20001);
    EXPECT_TRUE(db.run(select_ungrouped_tag_by_name("red")).empty());
    EXPECT_EQ(as_int(db.run(select_grouped_tag_by_name("Red", 7)).at(0)[0]), 20002);
    std::string error;
    // Repeats the key (0, "Red") of tag 20001, so the unique index must refuse it despite the NULL
    // group.
    db.run(insert_tag(db::Tag{20003, 1, std::nullopt, "Red", "Red", "R"}).value(), &error);
    EXPECT_FALSE(error.empty());
    // Leaving group 7 under the old name would collide with tag 20001, so the caller hands over a
    // new name together with the empty group. The move raises the revision from 1 to 2.
    db.run(move_tag_to_group(20002, std::nullopt, "Red-(1)"));
    EXPECT_EQ(db.run(select_ungrouped_tag_by_name("Red-(1)")).at(0)[1], Value(std::int64_t{2}));

    db.run(replace_kv("schema_version", "10"));
    db.run(replace_kv("schema_version", "11"));
    EXPECT_EQ(as_text(db.run(select_kv("schema_version")).at(0)[1]), "11");
    // Deleting an absent key is no error; the statement just matches no row.
    db.run(delete_kv("missing"));
    EXPECT_TRUE(db.run(select_kv("missing")).empty());

    for (int i = 1; i <= 60; ++i) db.run(insert_remote_event(i, "{\"n\":" + std::to_string(i) + "}"));
    auto first = db.run(select_oldest_remote_events(50));
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(as_int(first.front()[0]), 1);
    // Both ends are inclusive, so 7 to 56 removes exactly 50 events and leaves 1 to 6 and 57 to
    // 60. The change count belongs to the latest write, so it is read before any other one runs.
    db.run(delete_remote_events_range(7, 56));
    EXPECT_EQ(db.changes(), 50);
    EXPECT_EQ(ids(select_oldest_remote_events(50)), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 57, 58, 59, 60}));
}

TEST_F(MainDb, MediaRowsKeepWideBitRates) {
    // The columns are declared INT, but SQLite stores integers of up to 64 bits whatever the
    // declared width. The bound value and the row types must therefore not narrow to 32 bits on
    // the way.
    const std::int64_t wide = 5'000'000'000;  // beyond 32 bits
    db.run(insert_media(MediaRow{10001, 1.5, wide, 1, 0, "mov", std::nullopt}));
    db.run(insert_audio(AudioRow{10001, 0, 1, std::string("aac"), std::nullopt, wide, std::nullopt, std::nullopt, std::nullopt}));
    auto m = db.run(select_media_of_entry(10001)).at(0);
    EXPECT_EQ(as_int(m[2]), wide);
    EXPECT_EQ(as_int(db.run(select_audios_of_entry(10001)).at(0)[5]), wide);
    // An update without a bit rate leaves the stored one.
    db.run(update_media(MediaRow{10001, 2.0, std::nullopt, 1, 0, "mov", std::nullopt}));
    m = db.run(select_media_of_entry(10001)).at(0);
    EXPECT_EQ(as_int(m[2]), wide);
    // The new duration proves that the update reached the row, so the unchanged bit rate above is
    // a kept value and not a missed write.
    EXPECT_EQ(std::get<double>(m[1]), 2.0);
}

TEST(SideDatabases, TasksThumbnailsBlocks) {
    TestDb db("query-side");
    db.exec(R"(
CREATE TABLE tasks (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR(50) NOT NULL, key VARCHAR(50) NOT NULL,
  priority INT NOT NULL, is_long INT(1) NOT NULL DEFAULT 0, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  run_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, data TEXT NOT NULL, cascades TEXT NULL, status TINYINT NOT NULL,
  run_count INT NOT NULL, progress TEXT NOT NULL, message TEXT NULL);
CREATE TABLE thumbnails (key VARCHAR(50) NOT NULL PRIMARY KEY, content_type VARCHAR(50) NOT NULL,
  width INT DEFAULT 0 NOT NULL, height INT DEFAULT 0 NOT NULL, size INT NOT NULL, hash VARCHAR(64) NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, accessed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  data BLOB NOT NULL);
CREATE TABLE block_indexes (file_hash VARCHAR(64) NOT NULL PRIMARY KEY, blocks TEXT NOT NULL);
)");
    // A fixed time instead of the clock lets the tests place tasks exactly on, one second before
    // and one second after the boundary.
    const DateTime now{std::chrono::seconds(1700000000)};
    // Varies only id, status, run time and priority. created_at is the same for all tasks, so a
    // time comparison that tells two of them apart must use run_at.
    const auto task = [&](std::int64_t id, std::int16_t status, DateTime run_at, std::int32_t prio) {
        db::Task t;
        t.id = id;
        t.name = "job";
        t.key = "k" + std::to_string(id);
        t.priority = prio;
        t.created_at = now;
        t.run_at = run_at;
        t.status = static_cast<db::TaskState>(status);
        return t;
    };
    db::Task with_msg = task(1, 0, now, 1);  // due exactly now
    with_msg.message = "old";
    db.run(insert_task(with_msg));
    db.run(insert_task(task(2, 0, now + std::chrono::seconds(1), 1)));  // not yet due
    db.run(insert_task(task(3, 0, now - std::chrono::seconds(1), 1)));
    db.run(insert_task(task(4, 4, now - std::chrono::seconds(1), 1)));  // suspended, before cut-off
    db.run(insert_task(task(5, 4, now, 1)));                            // suspended, at cut-off
    std::vector<std::int64_t> due;
    for (auto& r : db.run(select_runnable_tasks(now, 10))) due.push_back(as_int(r[0]));
    // Task 1 shows that run_at equal to now counts as due. Task 2 is a second early, and tasks 4
    // and 5 have status 4. Task 1 comes before task 3 although task 3 has the earlier run time.
    EXPECT_EQ(due, (std::vector<std::int64_t>{1, 3}));
    db.run(delete_suspended_tasks(now));
    // The cut-off is strict: task 4, one second earlier, goes, while task 5, exactly at the
    // cut-off, stays.
    EXPECT_EQ(db.changes(), 1);
    // Replacing without a message keeps the stored one; a state write without run_at keeps it.
    db.run(update_task_row(1, task(99, 0, now, 2)));
    db.run(update_task_state(1, 3, 1, "retry", std::nullopt));
    auto row = db.run(select_task_by_id(1)).at(0);
    EXPECT_EQ(as_text(row[12]), "retry");
    EXPECT_EQ(as_int(row[3]), 2);
    EXPECT_EQ(as_text(row[6]), testing::time_text(now));

    // Plants times from the year 2000 through raw SQL, so that a later change of the time columns
    // can be seen.
    db.exec("INSERT INTO thumbnails (key, content_type, size, hash, created_at, accessed_at, data) "
            "VALUES ('thumb/h', 'image/png', 1, 'a', '2000-01-01 00:00:00', '2000-01-01 00:00:00', x'00')");
    db.run(replace_thumbnail("thumb/h", "image/webp", 4, 5, 3, "b", {1, 2, 3}));
    auto th = db.run(select_thumbnail("thumb/h")).at(0);
    // The select has its own column order: data is at 6 and a time at 7, whereas the table puts
    // data last.
    EXPECT_EQ(std::get<Blob>(th[6]), (Blob{1, 2, 3}));
    // REPLACE deletes the old row and inserts a new one, so columns it does not name take their
    // CURRENT_TIMESTAMP default. An UPDATE would have kept the old time.
    EXPECT_NE(as_text(th[7]), "2000-01-01 00:00:00");  // defaults again after REPLACE

    db.run(replace_block_index("h", "[]"));
    db.run(replace_block_index("h", "[1]"));
    EXPECT_EQ(as_text(db.run(select_block_index("h")).at(0)[1]), "[1]");
    db.run(delete_block_index("h"));
    EXPECT_TRUE(db.run(select_block_index("h")).empty());
}

// Runs a plan as the hash-tree store does: one transaction, first failure rolls back.
bool run_plan(TestDb& db, const StatementPlan& plan) {
    // A plan without the flag runs its statements in SQLite's autocommit mode, where each one
    // commits by itself.
    if (plan.transaction) db.exec("BEGIN");
    for (const Statement& st : plan.statements) {
        std::string error;
        db.run(st, &error);
        if (!error.empty()) {
            // Undoes the statements that already ran and also ends the transaction. If it stayed
            // open, the BEGIN of the next plan would fail, as SQLite does not nest them.
            if (plan.transaction) db.exec("ROLLBACK");
            return false;
        }
    }
    if (plan.transaction) db.exec("COMMIT");
    return true;
}

TEST(HashTree, PlansAndTheirTransactions) {
    TestDb db("query-hashtree");
    // The CHECK on length(leaf_id) lets a test make a statement that builds well but fails when it
    // runs.
    db.exec(R"(
CREATE TABLE hashtree_nodes (level SMALLINT NOT NULL, bucket INT NOT NULL, node_id INT NOT NULL, hash BLOB NOT NULL,
  PRIMARY KEY (level, bucket, node_id));
CREATE TABLE hashtree_leaves (leaf_id BLOB NOT NULL PRIMARY KEY CHECK (length(leaf_id) = 10), segment_id INT NOT NULL,
  revision INT NOT NULL, hash BLOB NOT NULL);
CREATE INDEX idx_hashtree_leaves_segment_id ON hashtree_leaves (segment_id);
CREATE TABLE hashtree_dirty_segments (segment_id INT NOT NULL PRIMARY KEY);
)");
    const auto leaf = [](std::uint8_t first, std::int32_t segment) {
        Blob id(10, 0);
        id[0] = first;
        return HashTreeLeafRow{id, segment, 1, Blob(20, first)};
    };
    // The higher id goes in first, so the ascending order checked below cannot come from insertion
    // order.
    ASSERT_TRUE(run_plan(db, put_leaf_plan(leaf(0x20, 3)).value()));
    ASSERT_TRUE(run_plan(db, put_leaf_plan(leaf(0x01, 3)).value()));
    ASSERT_TRUE(run_plan(db, put_leaf_plan(leaf(0x01, 3)).value()));  // replaces, one dirty row
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM hashtree_leaves").at(0)[0], Value(std::int64_t{2}));
    EXPECT_EQ(db.run(select_dirty_segments()).size(), 1u);
    auto seg = db.run(select_segment_leaves(3));
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(std::get<Blob>(seg[0][0])[0], 0x01);  // byte order of the ids

    // A bad leaf in the middle leaves none of the call's rows.
    HashTreeLeafRow bad = leaf(0x30, 4);
    bad.leaf_id.resize(3);
    // The plan itself builds, hence value(). At run time 0x40 is written, the 3-byte id then
    // breaks the CHECK, and the rollback removes 0x40 again; 0x50 is never tried.
    EXPECT_FALSE(run_plan(db, put_leaves_plan({leaf(0x40, 4), bad, leaf(0x50, 4)}).value()));
    EXPECT_TRUE(db.run(select_segment_leaves(4)).empty());

    ASSERT_TRUE(run_plan(db, delete_leaf_plan(leaf(0x77, 9).leaf_id, 9).value()));  // absent leaf still marks
    // Segment 3 is still marked from the puts and segment 9 joins it. The rolled-back call left no
    // mark for segment 4.
    EXPECT_EQ(db.run(select_dirty_segments()).size(), 2u);
    // Both nodes share level 1 and bucket 0 and differ only in node_id, which is part of the
    // primary key, so neither replaces the other.
    ASSERT_TRUE(run_plan(db, put_nodes_plan({{1, 0, 0, Blob(20, 1)}, {1, 0, 1, Blob(20, 2)}}).value()));
    EXPECT_EQ(db.run(select_bucket_nodes(1, 0)).size(), 2u);
    ASSERT_TRUE(run_plan(db, clear_plan().value()));
    EXPECT_TRUE(db.rows("SELECT * FROM hashtree_leaves").empty());
    EXPECT_TRUE(db.run(select_dirty_segments()).empty());
    EXPECT_TRUE(db.run(select_bucket_nodes(1, 0)).empty());
}

}  // namespace
}  // namespace vellora::core::query
