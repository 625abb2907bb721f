// Every statement's exact text against its catalogue form.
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

using testing::exact;

// One row of a table: a label for failure messages, the statement and its expected text. The
// statement functions run while the table is being built, before check looks at any row, so a
// refused statement arrives here as an error result rather than stopping the test.
struct Case {
    const char* name;
    QResult<Statement> st;
    // Names are written without backquotes, and ROW(table) stands for a table's column list. exact
    // turns this short form into the quoted text that the builder writes.
    const char* norm;
};

// A fixed instant, so no case depends on the clock. It is bound rather than written, so it can't
// show up in any compared text.
db::DateTime t0() { return db::DateTime(std::chrono::milliseconds(1700000000000)); }

// Checks the text and the number of binds, but not their values, types or order. A statement that
// binds two values the wrong way round still passes here, so such rules need a test of their own,
// like the comparisons of whole bind lists further down.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // value() below needs a successful result, so a refused statement ends check at once and
        // the rows after it are not looked at. The calling test goes on after check returns. The
        // message is built only on failure, so error() isn't called on a good result.
        ASSERT_TRUE(c.st.ok()) << c.name << ": " << c.st.error().message();
        // An EXPECT lets the loop go on, so one run reports each row whose text differs.
        EXPECT_EQ(c.st.value().text, exact(c.norm)) << c.name;
        // One bind per marker, always.
        const auto markers = std::count(c.st.value().text.begin(), c.st.value().text.end(), '?');
        // Counting "?" works because values never reach the text and the schema's names hold no
        // question mark. For "WHERE 1=0" both sides are 0; for move_entry they are 8, seven SET
        // items and the id. The cast is there because std::count returns a signed number.
        EXPECT_EQ(static_cast<std::size_t>(markers), c.st.value().binds.size()) << c.name;
    }
}

// The expected text is spelled out in full here, without exact. That ties the builder's quoting to
// a literal, so a mistake shared by exact and the other tables would still show.
TEST(Catalogue, ExampleOfTheFormsIsExact) {
    auto st = fetch_folder_with_conn(7);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value().text,
              "SELECT `folders`.`entry_id`, `folders`.`revision`, `folders`.`file_count`, `folders`.`folder_count`, "
              "`folders`.`ranking`, `folders`.`layout`, `folders`.`sort_by`, `folders`.`sort_order` FROM `folders` "
              "WHERE `folders`.`entry_id` = ? LIMIT ?");
    // The id comes first and LIMIT last, as in the text. The 1 makes it a single-row read, and
    // both values carry BigInt.
    EXPECT_EQ(st.value().binds, (std::vector<Bind>{bigint_bind(7), bigint_bind(1)}));
}

// The lookup by lower name first narrows on the stored spelling: for "A" the text holds two name
// ranges joined by OR. The pair sits in parentheses of its own, because AND binds tighter than OR
// and both the parent test and the final lower() test must apply to each range. An empty name
// gives nothing to build a range from, so only the parent and lower() tests remain.
TEST(Catalogue, EntryReads) {
    // A default query covers all entries. The listing leaves out one parent with "!=", while the
    // count uses NOT IN over a list. The count is given no ids here and still shows one marker,
    // because it adds an id of its own; the next test shows its value.
    Query q;
    // Direction and comparison go together. The entries above ranking 10 are read with "<" and
    // DESC, so LIMIT 3 keeps the three nearest; with ASC it would keep the three farthest. The
    // scans pair ">" with ASC and "<" with DESC for the same reason, and without a cursor the
    // WHERE disappears. Children sort by ranking, except under parent 2, the trash, where the
    // latest update comes first and the id settles ties. An empty id list still gives a valid
    // statement that matches no row.
    check({
        {"fetch_entry_with_conn", fetch_entry_with_conn(5), "SELECT ROW(entries) FROM entries WHERE entries.id = ? LIMIT ?"},
        {"fetch_entry_by_name_with_conn", fetch_entry_by_name_with_conn(1, "a"),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND entries.name = ? LIMIT ?"},
        {"fetch_entry_by_lower_name_with_conn", fetch_entry_by_lower_name_with_conn(1, "A"),
         "SELECT ROW(entries) FROM entries WHERE ((entries.parent_id = ? AND entries.name >= ? AND entries.name < ?) OR "
         "(entries.parent_id = ? AND entries.name >= ? AND entries.name < ?)) AND lower(entries.name) = ? LIMIT ?"},
        {"fetch_entry_by_lower_name_with_conn empty", fetch_entry_by_lower_name_with_conn(1, ""),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND lower(entries.name) = ? LIMIT ?"},
        {"fetch_entry_by_inode", fetch_entry_by_inode(9), "SELECT ROW(entries) FROM entries WHERE entries.inode = ? LIMIT ?"},
        {"select_entries_by_content_hash", select_entries_by_content_hash("h"),
         "SELECT ROW(entries) FROM entries WHERE entries.content_hash = ?"},
        {"load_entries_by_ids_with_conn", load_entries_by_ids_with_conn({3, 1, 2}),
         "SELECT ROW(entries) FROM entries WHERE entries.id IN (?, ?, ?)"},
        {"load_entries_by_ids_with_conn empty", load_entries_by_ids_with_conn({}),
         "SELECT ROW(entries) FROM entries WHERE 1=0"},
        {"find_children_with_conn", find_children_with_conn(4), "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ?"},
        {"find_scan_children_with_conn", find_scan_children_with_conn(4),
         "SELECT entries.id, entries.name, entries.kind, entries.is_hidden, entries.inode, entries.mtime, entries.size FROM entries "
         "WHERE entries.parent_id = ?"},
        {"load_all_child_folders_with_conn", load_all_child_folders_with_conn(4),
         "SELECT entries.id FROM entries WHERE entries.parent_id = ? AND entries.kind = ?"},
        {"count_children_of_kind", count_children_of_kind(4, 1),
         "SELECT COUNT(*) FROM entries WHERE entries.parent_id = ? AND entries.kind = ? LIMIT ?"},
        {"count_entries_of_kind_with_conn", count_entries_of_kind_with_conn(),
         "SELECT COUNT(*) FROM entries WHERE entries.kind = ? LIMIT ?"},
        {"fetch_entries_above_with_conn", fetch_entries_above_with_conn(4, 10, 3),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND entries.ranking < ? ORDER BY entries.ranking DESC LIMIT ?"},
        {"fetch_entries_below_with_conn", fetch_entries_below_with_conn(4, 10, 3),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND entries.ranking > ? ORDER BY entries.ranking ASC LIMIT ?"},
        {"fetch_front_entries_with_conn", fetch_front_entries_with_conn(4, 1),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? ORDER BY entries.ranking ASC LIMIT ?"},
        {"fetch_first_child_of_kind", fetch_first_child_of_kind(4),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND entries.kind = ? ORDER BY entries.ranking ASC LIMIT ?"},
        {"fetch_last_child_of_kind", fetch_last_child_of_kind(4),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND entries.kind = ? ORDER BY entries.ranking DESC LIMIT ?"},
        {"scan asc first page", scan_entries(100, std::nullopt, ScanDirection::Ascending),
         "SELECT ROW(entries) FROM entries ORDER BY entries.id ASC LIMIT ?"},
        {"scan asc", scan_entries(100, 7, ScanDirection::Ascending),
         "SELECT ROW(entries) FROM entries WHERE entries.id > ? ORDER BY entries.id ASC LIMIT ?"},
        {"scan desc", scan_entries(100, 7, ScanDirection::Descending),
         "SELECT ROW(entries) FROM entries WHERE entries.id < ? ORDER BY entries.id DESC LIMIT ?"},
        {"select_tagged_entries_page", select_tagged_entries_page(0),
         "SELECT entries.id, entries.revision, entries.tags FROM entries WHERE entries.tags IS NOT NULL AND entries.id > ? ORDER BY entries.id ASC LIMIT ?"},
        {"find_children", find_children(4),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? ORDER BY entries.ranking ASC"},
        {"find_children files", find_children(4, ChildKind::Files),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? AND entries.kind = ? ORDER BY entries.ranking ASC"},
        {"find_children trash", find_children(2),
         "SELECT ROW(entries) FROM entries WHERE entries.parent_id = ? ORDER BY entries.updated_at DESC, entries.id ASC"},
        {"find_children_ids trash folders", find_children_ids(2, ChildKind::Folders),
         "SELECT entries.id FROM entries WHERE entries.parent_id = ? AND entries.kind = ? ORDER BY entries.updated_at DESC, entries.id ASC"},
        {"query_entries all", query_entries(q, std::nullopt),
         "SELECT entries.id, entries.parent_id FROM entries WHERE entries.parent_id != ? ORDER BY entries.id ASC LIMIT ?"},
        {"count all", count_in_folder_tree(q, {}),
         "SELECT COUNT(*) FROM entries WHERE entries.parent_id NOT IN (?) LIMIT ?"},
    });
}

// Filters have a fixed order: collection, kind, cursor, then the creation range. Text and binds
// both depend on it, so moving one filter changes the statement even though the rows it matches
// stay the same.
TEST(Catalogue, ComposedListingFollowsTheQuery) {
    Query q = Query::with_entry_type(Query::in_folder(Query::make(), 42), EntryType::File);
    // reverse flips two things that must agree: the sort becomes DESC and the cursor test becomes
    // "<".
    q.reverse = true;
    // The cursor is the id to continue from and is itself excluded. Going backwards, the next page
    // holds ids below 900, at most 50 of them.
    q.cursor = 900;
    q.limit = 50;
    // The range is half open: an entry created at second 100 is listed, one created at second 200
    // is not.
    const DateTime a{std::chrono::seconds(100)}, b{std::chrono::seconds(200)};
    auto st = query_entries(q, std::make_pair(a, b));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value().text,
              exact("SELECT entries.id, entries.parent_id FROM entries WHERE entries.parent_id = ? AND entries.kind = ? "
                    "AND entries.id < ? AND entries.created_at >= ? AND entries.created_at < ? ORDER BY entries.id DESC LIMIT ?"));
    // The whole list is compared, types included: the kind is bound as SmallInt with 1 for a file,
    // the ids and the limit as BigInt, the two instants as Timestamp. The order follows the
    // markers, from the collection's 42 to the limit's 50.
    EXPECT_EQ(st.value().binds,
              (std::vector<Bind>{bigint_bind(42), Bind{SqlType::SmallInt, std::int64_t{1}}, bigint_bind(900),
                                 Bind{SqlType::Timestamp, a}, Bind{SqlType::Timestamp, b}, bigint_bind(50)}));

    // The forward case, with a collection that needs no value. Here the cursor test is ">" and the
    // sort ASC, so the page starts after id 3.
    Query u = Query::with_entry_type(Query::make(), EntryType::Folder);
    // Untagged is a test on the tags column alone. It replaces the parent filter, so entries of
    // any parent can match.
    u.collection = Collection::untagged();
    u.cursor = 3;
    auto ut = query_entries(u, std::nullopt);
    ASSERT_TRUE(ut.ok());
    EXPECT_EQ(ut.value().text,
              exact("SELECT entries.id, entries.parent_id FROM entries WHERE entries.tags IS NULL AND entries.kind = ? "
                    "AND entries.id > ? ORDER BY entries.id ASC LIMIT ?"));
    // An extra bind here would mean that the collection had passed a value for a filter that has
    // no marker.
    EXPECT_EQ(ut.value().binds.size(), 3u);  // kind 0, cursor, limit: no collection value

    // Section wins over segment; the count ignores cursor, ranges and limit.
    Query s = Query::make();
    s.collection = Collection::uncategorized();
    s.section = Section{2023, 12, 0};
    // Both time fields are set, so the count would show a created_at filter if it looked at either
    // of them.
    s.segment = Segment{};
    // The ids 7 and 8 leave no trace in this count: a collection with a parent of its own filters
    // by that parent. Only the count over all entries below turns them into a NOT IN list.
    auto cnt = count_in_folder_tree(s, {7, 8});
    ASSERT_TRUE(cnt.ok());
    EXPECT_EQ(cnt.value().text, exact("SELECT COUNT(*) FROM entries WHERE entries.parent_id = ? LIMIT ?"));
    auto all = count_in_folder_tree(Query::make(), {7, 8});
    // The given ids keep their order, then the trash id 2 is added, and LIMIT binds 1 because
    // COUNT(*) yields a single row. With no ids given, only the 2 is left in the list, which is
    // why the empty case above has one marker.
    EXPECT_EQ(all.value().binds, (std::vector<Bind>{bigint_bind(7), bigint_bind(8), bigint_bind(2), bigint_bind(1)}));
    // The listing doesn't work out the range itself: the caller derives it from the section and
    // passes it in. An offset of 0 puts the start at midnight UTC on the first of December.
    const auto range = Section{2023, 12, 0}.to_range(0);
    auto listed = query_entries(s, range);
    // Position 0 holds the collection's parent, so the start of the range is at 1. std::get throws
    // if the value is of another kind, so this also proves that an instant was bound.
    EXPECT_EQ(std::get<DateTime>(listed.value().binds[1].value), range.first);
}

// Most of these writes raise the revision by one inside the UPDATE itself, so the caller needn't
// read it first. The inode, status and online or local writes leave it alone, and so does a patch
// that carries no revision. Changes to metadata, tag rewrites and the plain increment raise the
// revision without touching updated_at. Where an argument may be absent, as with the pinyin or the
// link, the column is still written, so its old value does not survive the call.
TEST(Catalogue, EntryWrites) {
    // Only an id and a name are set. The insert leaves out columns that have no value, such as
    // link or inode, instead of binding NULL for them, which gives 14 columns. Metadata is listed
    // even though it is empty.
    db::Entry e;
    e.id = 10001;
    e.name = "a";
    // A patch writes just the fields it holds. The revision is not raised behind the caller's
    // back: with only a name set, the text has one SET item, and a caller who wants a new revision
    // must put it in the patch.
    EntryPatch name_only;
    name_only.name = "b";
    // Holds 20 fields, so the statement has 20 SET items and 21 markers with the id. The SET order
    // is set by update_entry, not by the order of the assignments here.
    EntryPatch full;
    full.revision = 3; full.parent_id = 1; full.name = "n"; full.kind = db::EntryKind::File;
    // Assigning nullopt leaves the field absent; the emplace() after it makes the field present
    // with a default value. Presence alone decides whether a column is written, so description and
    // tags appear in the text although no value was given for them.
    full.description = std::nullopt; full.description.emplace(); full.link.emplace("l"); full.tags.emplace();
    full.rating.emplace(4); full.size = 5; full.content_type = "t"; full.content_hash.emplace("h");
    full.metadata = db::Metadata{}; full.ranking = 6; full.updated_at = t0(); full.source_path.emplace();
    // Zero flags, an empty pinyin and an empty source path all count as present. A field that was
    // skipped because its value looks empty would be missing from the expected text.
    full.name_pinyin.emplace(); full.status = db::EntryFlags{}; full.inode.emplace(7); full.mtime.emplace(8);
    full.is_hidden = db::SyncMode::Normal;
    // Moving an entry and moving it to the trash write the same columns but for ranking, which
    // only the plain move sets. Their SET items also differ in order, and since each text is
    // compared exactly, reordering assignments in a write function means changing its row here.
    check({
        {"update_entry_name", update_entry_name(1, "n", std::nullopt, t0()),
         "UPDATE entries SET revision = (entries.revision + ?), name = ?, name_pinyin = ?, updated_at = ? WHERE entries.id = ?"},
        {"update_entry_description", update_entry_description(1, "d", t0()),
         "UPDATE entries SET revision = (entries.revision + ?), description = ?, updated_at = ? WHERE entries.id = ?"},
        {"update_entry_link", update_entry_link(1, std::nullopt, t0()),
         "UPDATE entries SET revision = (entries.revision + ?), link = ?, updated_at = ? WHERE entries.id = ?"},
        {"update_entry_rating", update_entry_rating(1, 3, t0()),
         "UPDATE entries SET revision = (entries.revision + ?), rating = ?, updated_at = ? WHERE entries.id = ?"},
        {"update_entry_tags", update_entry_tags(1, "1|2", t0()),
         "UPDATE entries SET revision = (entries.revision + ?), tags = ?, updated_at = ? WHERE entries.id = ?"},
        {"add_entry_metadata", add_entry_metadata(1, db::Metadata{}, 0, false),
         "UPDATE entries SET revision = (entries.revision + ?), metadata = ?, status = ? WHERE entries.id = ?"},
        {"update_entry_metadata", update_entry_metadata(1, "t", db::Metadata{}, 0, false),
         "UPDATE entries SET revision = (entries.revision + ?), content_type = ?, metadata = ?, status = ? WHERE entries.id = ?"},
        {"update_entry_content", update_entry_content(1, 2, "t", "h", db::Metadata{}, t0(), 1, 3, 4),
         "UPDATE entries SET revision = (entries.revision + ?), size = ?, content_type = ?, content_hash = ?, metadata = ?, updated_at = ?, status = ?, inode = ?, mtime = ? WHERE entries.id = ?"},
        {"move_entry", move_entry(1, 2, "n", std::nullopt, 5, t0()),
         "UPDATE entries SET revision = (entries.revision + ?), parent_id = ?, name = ?, name_pinyin = ?, ranking = ?, updated_at = ?, source_path = ? WHERE entries.id = ?"},
        {"move_entry_to_trash", move_entry_to_trash(1, 2, "n", std::nullopt, "x", t0()),
         "UPDATE entries SET revision = (entries.revision + ?), parent_id = ?, name = ?, name_pinyin = ?, source_path = ?, updated_at = ? WHERE entries.id = ?"},
        {"restore_trash_entry", restore_trash_entry(1, 5, t0()),
         "UPDATE entries SET revision = (entries.revision + ?), parent_id = ?, source_path = ?, updated_at = ? WHERE entries.id = ?"},
        {"inc_entry_revision", inc_entry_revision(1), "UPDATE entries SET revision = (entries.revision + ?) WHERE entries.id = ?"},
        {"rewrite_entry_tags", rewrite_entry_tags(1, "5"),
         "UPDATE entries SET revision = (entries.revision + ?), tags = ? WHERE entries.id = ?"},
        {"update_entry_inode", update_entry_inode(1, 2, 3, 0, db::EntryKind::File),
         "UPDATE entries SET inode = ?, mtime = ?, status = ? WHERE entries.id = ?"},
        {"add_entry_status", add_entry_status(1, 0, 1), "UPDATE entries SET status = ? WHERE entries.id = ?"},
        {"subtract_entry_status", subtract_entry_status(1, 3, 1), "UPDATE entries SET status = ? WHERE entries.id = ?"},
        {"set_entry_only_online_with_conn", set_entry_only_online_with_conn(1, 0),
         "UPDATE entries SET is_hidden = ?, inode = ?, mtime = ?, status = ? WHERE entries.id = ?"},
        {"set_entry_only_local_with_conn", set_entry_only_local_with_conn(1, 0),
         "UPDATE entries SET is_hidden = ?, status = ? WHERE entries.id = ?"},
        {"update_entry name only", update_entry(1, name_only), "UPDATE entries SET name = ? WHERE entries.id = ?"},
        {"update_entry all", update_entry(1, full),
         "UPDATE entries SET revision = ?, parent_id = ?, name = ?, kind = ?, description = ?, link = ?, tags = ?, rating = ?, size = ?, content_type = ?, content_hash = ?, metadata = ?, ranking = ?, updated_at = ?, source_path = ?, name_pinyin = ?, status = ?, inode = ?, mtime = ?, is_hidden = ? WHERE entries.id = ?"},
        {"create_entry_with_conn minimal", create_entry_with_conn(e),
         "INSERT INTO entries (id, revision, parent_id, name, kind, size, content_type, metadata, ranking, created_at, updated_at, status, is_hidden, is_deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {"delete_entry_with_conn", delete_entry_with_conn(1), "DELETE FROM entries WHERE entries.id = ?"},
    });
}

// An absent optional means one of two things here. Inserts, partial updates and the task row leave
// its column out, so an update keeps the stored value. Updates that name the attribute, and the
// rows of tags and tag groups, write the column anyway, so the stored value is replaced.
TEST(Catalogue, FoldersTagsTasks) {
    // sort_by is the only one of the three optional columns that is filled. The insert lists it
    // and skips layout and sort_order. replace_folder_row, which is an UPDATE and not a REPLACE,
    // writes just the revision, the two counts and the ranking, so it leaves sort_by out even when
    // the row holds one.
    FolderColumns f{5, 1, 0, 0, 9, std::nullopt, std::string("name"), std::nullopt};
    // With one field set, the partial update writes one column and, unlike update_folder_ranking,
    // does not raise the revision.
    FolderUpdate only_ranking;
    only_ranking.ranking = 3;
    // Without a group, the insert drops group_id, but update_tag_row still writes it. That way a
    // tag that has left its group does not keep the old group id in its stored row.
    db::Tag ungrouped{1, 1, std::nullopt, "n", "n", "N"};
    db::Tag grouped{1, 1, 7, "n", "n", "N"};
    // No colour is given, so the insert skips the column while update_tag_group_row writes it, as
    // with a tag's group.
    db::TagGroup plain{1, 1, "g", "g", std::nullopt, 0};
    db::TagGroup coloured{1, 1, "g", "g", std::string("#fff"), 0};
    // A task without a message. Its update doesn't mention the message column, so a message stored
    // earlier stays in the row; update_task_state is the write that sets it each time.
    db::Task task;
    db::Task task_msg;
    task_msg.message = "m";
    // One instant serves for all time arguments, since only the text and the number of binds are
    // compared below.
    const DateTime now{std::chrono::seconds(5)};
    // The comparisons at the due time differ on purpose. Runnable and failed tasks include a
    // run_at equal to the given time, while deleting suspended tasks and pulling in later ones
    // exclude it. Runnable tasks also sort by id after priority, so tasks of equal priority come
    // in a fixed order; failed tasks have no such tie-breaker. Folder updates put the new value
    // before the revision increment, the reverse of the entry writes, and the counter update
    // leaves the revision alone.
    check({
        {"load_all_folders", load_all_folders(), "SELECT ROW(folders) FROM folders"},
        {"get_next_folder_ranking_with_conn", get_next_folder_ranking_with_conn(),
         "SELECT ROW(folders) FROM folders ORDER BY folders.ranking ASC LIMIT ?"},
        {"update_folder_ranking", update_folder_ranking(5, 1),
         "UPDATE folders SET ranking = ?, revision = (folders.revision + ?) WHERE folders.entry_id = ?"},
        {"update_folder_layout", update_folder_layout(5, std::nullopt),
         "UPDATE folders SET layout = ?, revision = (folders.revision + ?) WHERE folders.entry_id = ?"},
        {"update_folder_sort_by", update_folder_sort_by(5, "name"),
         "UPDATE folders SET sort_by = ?, revision = (folders.revision + ?) WHERE folders.entry_id = ?"},
        {"update_folder_sort_order", update_folder_sort_order(5, "asc"),
         "UPDATE folders SET sort_order = ?, revision = (folders.revision + ?) WHERE folders.entry_id = ?"},
        {"update_folder_counters", update_folder_counters(5, 1, 2),
         "UPDATE folders SET file_count = ?, folder_count = ? WHERE folders.entry_id = ?"},
        {"update_folder ranking only", update_folder(5, only_ranking), "UPDATE folders SET ranking = ? WHERE folders.entry_id = ?"},
        {"replace_folder_row", replace_folder_row(f),
         "UPDATE folders SET revision = ?, file_count = ?, folder_count = ?, ranking = ? WHERE folders.entry_id = ?"},
        {"create_folder_with_conn", create_folder_with_conn(f),
         "INSERT INTO folders (entry_id, revision, file_count, folder_count, ranking, sort_by) VALUES (?, ?, ?, ?, ?, ?)"},
        {"insert_folder_row_v4", insert_folder_row_v4(5, 1, 0, 0, 0),
         "INSERT INTO folders (entry_id, revision, file_count, folder_count, ranking) VALUES (?, ?, ?, ?, ?)"},
        {"delete_folder_with_conn", delete_folder_with_conn(5), "DELETE FROM folders WHERE folders.entry_id = ?"},
        {"select_entry_counters", select_entry_counters(),
         "SELECT entry_counters.entry_id, entry_counters.file_count, entry_counters.folder_count FROM entry_counters"},

        {"select_tag_by_id", select_tag_by_id(1), "SELECT ROW(tags) FROM tags WHERE tags.id = ? LIMIT ?"},
        {"select_ungrouped_tag_by_name", select_ungrouped_tag_by_name("n"),
         "SELECT ROW(tags) FROM tags WHERE tags.name = ? AND tags.group_id IS NULL LIMIT ?"},
        {"select_grouped_tag_by_name", select_grouped_tag_by_name("n", 7),
         "SELECT ROW(tags) FROM tags WHERE tags.name = ? AND tags.group_id = ? LIMIT ?"},
        {"select_tags_by_name", select_tags_by_name("n"), "SELECT ROW(tags) FROM tags WHERE tags.name = ? ORDER BY tags.id ASC"},
        {"select_tags_of_group", select_tags_of_group(7),
         "SELECT ROW(tags) FROM tags WHERE tags.group_id = ? ORDER BY tags.id ASC"},
        {"select_tags_by_ids", select_tags_by_ids({1, 2, 3}), "SELECT ROW(tags) FROM tags WHERE tags.id IN (?, ?, ?)"},
        {"select_tags_by_ids empty", select_tags_by_ids({}), "SELECT ROW(tags) FROM tags WHERE 1=0"},
        {"select_all_tags", select_all_tags(), "SELECT ROW(tags) FROM tags"},
        {"insert_tag ungrouped", insert_tag(ungrouped),
         "INSERT INTO tags (id, revision, name, pinyin, category) VALUES (?, ?, ?, ?, ?)"},
        {"insert_tag grouped", insert_tag(grouped),
         "INSERT INTO tags (id, revision, group_id, name, pinyin, category) VALUES (?, ?, ?, ?, ?, ?)"},
        {"update_tag_row", update_tag_row(ungrouped),
         "UPDATE tags SET revision = ?, group_id = ?, name = ?, pinyin = ?, category = ? WHERE tags.id = ?"},
        {"update_tag", update_tag(1, "n", "p", "N"),
         "UPDATE tags SET revision = (tags.revision + ?), name = ?, pinyin = ?, category = ? WHERE tags.id = ?"},
        {"move_tag_to_group", move_tag_to_group(1, std::nullopt, "n"),
         "UPDATE tags SET revision = (tags.revision + ?), group_id = ?, name = ? WHERE tags.id = ?"},
        {"move_tag_to_group_with_revision", move_tag_to_group_with_revision(1, 4, 7, "n"),
         "UPDATE tags SET revision = ?, group_id = ?, name = ? WHERE tags.id = ?"},
        {"delete_tag", delete_tag(1), "DELETE FROM tags WHERE tags.id = ?"},
        {"select_tag_group_by_id", select_tag_group_by_id(1),
         "SELECT ROW(tag_groups) FROM tag_groups WHERE tag_groups.id = ? LIMIT ?"},
        {"select_tag_group_by_name", select_tag_group_by_name("g"),
         "SELECT ROW(tag_groups) FROM tag_groups WHERE tag_groups.name = ? LIMIT ?"},
        {"select_all_tag_groups", select_all_tag_groups(),
         "SELECT ROW(tag_groups) FROM tag_groups ORDER BY tag_groups.ranking ASC"},
        {"select_last_tag_group", select_last_tag_group(),
         "SELECT ROW(tag_groups) FROM tag_groups ORDER BY tag_groups.ranking DESC LIMIT ?"},
        {"insert_tag_group plain", insert_tag_group(plain),
         "INSERT INTO tag_groups (id, revision, name, pinyin, ranking) VALUES (?, ?, ?, ?, ?)"},
        {"insert_tag_group coloured", insert_tag_group(coloured),
         "INSERT INTO tag_groups (id, revision, name, pinyin, color, ranking) VALUES (?, ?, ?, ?, ?, ?)"},
        {"update_tag_group_row", update_tag_group_row(plain),
         "UPDATE tag_groups SET revision = ?, name = ?, pinyin = ?, color = ?, ranking = ? WHERE tag_groups.id = ?"},
        {"update_tag_group_name", update_tag_group_name(1, "g", "g"),
         "UPDATE tag_groups SET revision = (tag_groups.revision + ?), name = ?, pinyin = ? WHERE tag_groups.id = ?"},
        {"update_tag_group_color", update_tag_group_color(1, std::nullopt),
         "UPDATE tag_groups SET revision = (tag_groups.revision + ?), color = ? WHERE tag_groups.id = ?"},
        {"update_tag_group_ranking", update_tag_group_ranking(1, 5),
         "UPDATE tag_groups SET revision = (tag_groups.revision + ?), ranking = ? WHERE tag_groups.id = ?"},
        {"delete_tag_group", delete_tag_group(1), "DELETE FROM tag_groups WHERE tag_groups.id = ?"},

        {"select_runnable_tasks", select_runnable_tasks(now, 4),
         "SELECT ROW(tasks) FROM tasks WHERE tasks.status = ? AND tasks.run_at <= ? ORDER BY tasks.priority ASC, tasks.id ASC LIMIT ?"},
        {"select_failed_tasks", select_failed_tasks(now, 2),
         "SELECT ROW(tasks) FROM tasks WHERE tasks.status = ? AND tasks.run_at <= ? ORDER BY tasks.priority ASC LIMIT ?"},
        {"select_task_by_id", select_task_by_id(1), "SELECT ROW(tasks) FROM tasks WHERE tasks.id = ? LIMIT ?"},
        {"select_tasks_by_key", select_tasks_by_key("k"), "SELECT ROW(tasks) FROM tasks WHERE tasks.key = ?"},
        {"insert_task", insert_task(task),
         "INSERT INTO tasks (id, name, key, priority, is_long, created_at, run_at, data, cascades, status, run_count, progress) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {"insert_task message", insert_task(task_msg),
         "INSERT INTO tasks (id, name, key, priority, is_long, created_at, run_at, data, cascades, status, run_count, progress, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {"update_task_row", update_task_row(1, task),
         "UPDATE tasks SET name = ?, key = ?, priority = ?, is_long = ?, created_at = ?, run_at = ?, data = ?, cascades = ?, status = ?, run_count = ?, progress = ? WHERE tasks.id = ?"},
        {"update_task_row message", update_task_row(1, task_msg),
         "UPDATE tasks SET name = ?, key = ?, priority = ?, is_long = ?, created_at = ?, run_at = ?, data = ?, cascades = ?, status = ?, run_count = ?, progress = ?, message = ? WHERE tasks.id = ?"},
        {"update_task_state", update_task_state(1, 3, 2, "e", std::nullopt),
         "UPDATE tasks SET status = ?, run_count = ?, message = ? WHERE tasks.id = ?"},
        {"update_task_state run_at", update_task_state(1, 3, 2, "e", now),
         "UPDATE tasks SET status = ?, run_count = ?, message = ?, run_at = ? WHERE tasks.id = ?"},
        {"delete_task", delete_task(1), "DELETE FROM tasks WHERE tasks.id = ?"},
        {"update_tasks_due_after", update_tasks_due_after(now, now), "UPDATE tasks SET run_at = ? WHERE tasks.run_at > ?"},
        {"delete_suspended_tasks", delete_suspended_tasks(now),
         "DELETE FROM tasks WHERE tasks.status = ? AND tasks.run_at < ?"},
    });
}

// The stream tables are only selected by entry, deleted by entry and inserted into here, with no
// update for a single stream. The media row has an update, and its key entry_id moves from the
// column list of the insert to the WHERE of the update, so there it is bound last.
TEST(Catalogue, MediaSideStoresHashTree) {
    // The chapter count of 0 is a value like any other and is written. Only an absent optional
    // drops its column.
    MediaRow full{1, 2.5, 128000, 2, 0, "mp4", std::string("{}")};
    // Lacks the bit rate and the extra text, so insert and update both skip these two columns.
    // After such an update the row keeps the bit rate and extra it had before.
    MediaRow bare{1, 2.5, std::nullopt, 2, 0, "mp4", std::nullopt};
    // A default row still writes channel_count beside the entry id, while a default video row
    // writes the entry id alone.
    AudioRow audio;
    // The stream index is 0 here and its column is still written, whereas the default row above
    // leaves it out. Zero must not be treated as absent, or the first stream would lose its index.
    AudioRow audio_full{1, 0, 2, "aac", "mp4a", 1, 2, 3, "x"};
    VideoRow video;
    VideoRow video_full{1, 0, "h264", "avc1", 1, 2, "yuv420p", 29.97, "x"};
    // The side stores write with REPLACE, which in SQLite removes a row with the same key and
    // inserts a new one. Columns that are not listed fall back to their defaults, so replacing a
    // thumbnail also resets created_at and accessed_at. The event range includes both ends: 7 to
    // 56 covers 50 ids, as many as one read of the oldest events asks for. That read sorts by id
    // with no direction keyword. The three delete_all statements have no WHERE and empty their
    // tables.
    check({
        {"select_media_of_entry", select_media_of_entry(1), "SELECT ROW(media) FROM media WHERE media.entry_id = ? LIMIT ?"},
        {"select_audios_of_entry", select_audios_of_entry(1), "SELECT ROW(audios) FROM audios WHERE audios.entry_id = ?"},
        {"select_videos_of_entry", select_videos_of_entry(1), "SELECT ROW(videos) FROM videos WHERE videos.entry_id = ?"},
        {"insert_media full", insert_media(full),
         "INSERT INTO media (entry_id, duration, bit_rate, stream_count, chapter_count, format, extra) VALUES (?, ?, ?, ?, ?, ?, ?)"},
        {"insert_media bare", insert_media(bare),
         "INSERT INTO media (entry_id, duration, stream_count, chapter_count, format) VALUES (?, ?, ?, ?, ?)"},
        {"update_media full", update_media(full),
         "UPDATE media SET duration = ?, bit_rate = ?, stream_count = ?, chapter_count = ?, format = ?, extra = ? WHERE media.entry_id = ?"},
        {"update_media bare", update_media(bare),
         "UPDATE media SET duration = ?, stream_count = ?, chapter_count = ?, format = ? WHERE media.entry_id = ?"},
        {"delete_audios_of_entry", delete_audios_of_entry(1), "DELETE FROM audios WHERE audios.entry_id = ?"},
        {"delete_videos_of_entry", delete_videos_of_entry(1), "DELETE FROM videos WHERE videos.entry_id = ?"},
        {"insert_audio bare", insert_audio(audio), "INSERT INTO audios (entry_id, channel_count) VALUES (?, ?)"},
        {"insert_audio full", insert_audio(audio_full),
         "INSERT INTO audios (entry_id, stream_index, channel_count, codec_name, codec_tag, bit_rate, max_bit_rate, bpm, extra) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {"insert_video bare", insert_video(video), "INSERT INTO videos (entry_id) VALUES (?)"},
        {"insert_video full", insert_video(video_full),
         "INSERT INTO videos (entry_id, stream_index, codec_name, codec_tag, bit_rate, max_bit_rate, pix_fmt, fps, extra) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},

        {"select_kv", select_kv("k"), "SELECT kvs.k, kvs.v FROM kvs WHERE kvs.k = ? LIMIT ?"},
        {"replace_kv", replace_kv("k", "1"), "REPLACE INTO kvs (k, v) VALUES (?, ?)"},
        {"delete_kv", delete_kv("k"), "DELETE FROM kvs WHERE kvs.k = ?"},
        {"select_oldest_remote_events", select_oldest_remote_events(50),
         "SELECT remote_events.id, remote_events.revision, remote_events.data, remote_events.created_at FROM remote_events ORDER BY remote_events.id LIMIT ?"},
        {"insert_remote_event", insert_remote_event(1, "{}"), "INSERT INTO remote_events (revision, data) VALUES (?, ?)"},
        {"delete_remote_events_range", delete_remote_events_range(7, 56),
         "DELETE FROM remote_events WHERE remote_events.id >= ? AND remote_events.id <= ?"},
        {"select_block_index", select_block_index("h"),
         "SELECT block_indexes.file_hash, block_indexes.blocks FROM block_indexes WHERE block_indexes.file_hash = ? LIMIT ?"},
        {"replace_block_index", replace_block_index("h", "[]"), "REPLACE INTO block_indexes (file_hash, blocks) VALUES (?, ?)"},
        {"delete_block_index", delete_block_index("h"), "DELETE FROM block_indexes WHERE block_indexes.file_hash = ?"},
        {"select_thumbnail", select_thumbnail("thumb/h"),
         "SELECT thumbnails.key, thumbnails.content_type, thumbnails.width, thumbnails.height, thumbnails.size, thumbnails.hash, thumbnails.data, thumbnails.created_at, thumbnails.accessed_at FROM thumbnails WHERE thumbnails.key = ? LIMIT ?"},
        {"replace_thumbnail", replace_thumbnail("thumb/h", "image/png", 1, 1, 3, "x", {1, 2, 3}),
         "REPLACE INTO thumbnails (key, content_type, width, height, size, hash, data) VALUES (?, ?, ?, ?, ?, ?, ?)"},
        {"delete_thumbnail", delete_thumbnail("thumb/h"), "DELETE FROM thumbnails WHERE thumbnails.key = ?"},

        {"select_leaf", select_leaf({1}), "SELECT ROW(hashtree_leaves) FROM hashtree_leaves WHERE hashtree_leaves.leaf_id = ? LIMIT ?"},
        {"select_segment_leaves", select_segment_leaves(3),
         "SELECT ROW(hashtree_leaves) FROM hashtree_leaves WHERE hashtree_leaves.segment_id = ? ORDER BY hashtree_leaves.leaf_id ASC"},
        {"select_bucket_nodes", select_bucket_nodes(1, 2),
         "SELECT ROW(hashtree_nodes) FROM hashtree_nodes WHERE hashtree_nodes.level = ? AND hashtree_nodes.bucket = ?"},
        {"select_dirty_segments", select_dirty_segments(),
         "SELECT hashtree_dirty_segments.segment_id FROM hashtree_dirty_segments"},
        {"replace_leaf", replace_leaf({}), "REPLACE INTO hashtree_leaves (leaf_id, segment_id, revision, hash) VALUES (?, ?, ?, ?)"},
        {"replace_node", replace_node({}), "REPLACE INTO hashtree_nodes (level, bucket, node_id, hash) VALUES (?, ?, ?, ?)"},
        {"mark_segment_dirty", mark_segment_dirty(3), "REPLACE INTO hashtree_dirty_segments (segment_id) VALUES (?)"},
        {"delete_leaf", delete_leaf({1}), "DELETE FROM hashtree_leaves WHERE hashtree_leaves.leaf_id = ?"},
        {"delete_all_nodes", delete_all_nodes(), "DELETE FROM hashtree_nodes"},
        {"delete_all_leaves", delete_all_leaves(), "DELETE FROM hashtree_leaves"},
        {"delete_all_dirty_segments", delete_all_dirty_segments(), "DELETE FROM hashtree_dirty_segments"},
    });
}

// Checks computed values, which the tables above can't see because they compare only text and
// counts. For an online-only entry, 8191 is 0x1FFF and 8188 is 0x1FFC, so the bits 0x1 and 0x2 are
// cleared and the rest stay.
TEST(Catalogue, BindsOfDerivedValues) {
    // Status arithmetic of the writes, on known flag values.
    EXPECT_EQ(only_online_status(8191), 8188);
    // Going from 0x1FFF to 0x1CFF clears 0x300 and nothing else; 0x40 stays because id 5 is
    // reserved.
    EXPECT_EQ(only_local_status(5, 0x1FFF), 0x1CFF);
    // For an ordinary id, 0x40 goes as well: 0x1FFF without 0x340 is 0x1CBF. Ids 10000 and 10001
    // sit on either side of the border, so a comparison that is off by one fails in one of these
    // two lines.
    EXPECT_EQ(only_local_status(10001, 0x1FFF), 0x1CBF);
    EXPECT_EQ(only_local_status(10000, 0x40), 0x40);  // reserved entries keep REMOTE
    // Two bits disappear although only 0x1 is subtracted: 0x3FFF becomes 0x1FFE, so the high bit
    // 0x2000 is dropped too.
    EXPECT_EQ(subtract_status_bits(0x3FFF, 0x1), 0x1FFE);
    // The binds are inode, mtime, status and id, so the status is at 2. A file gains the bit 0x1,
    // which turns 0x10 into 0x11; the folder in the next line keeps 0x10 as it was.
    EXPECT_EQ(update_entry_inode(1, 2, 3, 0x10, db::EntryKind::File).value().binds[2].value, Value(std::int64_t{0x11}));
    EXPECT_EQ(update_entry_inode(1, 2, 3, 0x10, db::EntryKind::Folder).value().binds[2].value, Value(std::int64_t{0x10}));
    // The revision increment takes position 0 and the metadata 1, so the status is again at 2. The
    // true flag adds 0x10 to the given status 1.
    EXPECT_EQ(add_entry_metadata(1, db::Metadata{"{\"a\":1}", {}}, 1, true).value().binds[2].value, Value(std::int64_t{0x11}));
    // Metadata without keys is NULL; with a key it is its JSON text.
    EXPECT_TRUE(update_entry_metadata(1, "t", db::Metadata{"{}", {}}, 0, false).value().binds[2].is_null());
    // In this write the content type comes before the metadata, so position 2 is the JSON text and
    // not the status.
    EXPECT_EQ(update_entry_metadata(1, "t", db::Metadata{"{\"a\":1}", {}}, 0, false).value().binds[2].value,
              Value(std::string("{\"a\":1}")));
    // Case-insensitive lookups lower ASCII only.
    {
        // The name mixes a letter outside ASCII with ASCII capitals, so the two kinds of letter
        // can be told apart in the result.
        const auto binds = fetch_entry_by_lower_name_with_conn(1, "ÄBC.PNG").value().binds;
        // LIMIT binds last, so the value for the lower() test is the one before it. SQLite's
        // built-in lower() also folds only ASCII, so a bound "ä" would never equal what it returns
        // for a stored "Ä".
        EXPECT_EQ(binds[binds.size() - 2].value, Value(std::string("Äbc.png")));
        // The name ranges spell the cases of its first letters: "Ä" stays.
        EXPECT_EQ(binds[1].value, Value(std::string("Äbc.png")));
        // The upper bound is the lower one with its last character raised by one, "g" to "h". As
        // the bound is excluded, the range takes in "Äbc.png" and longer names that start with it;
        // the lower() test then drops the longer ones.
        EXPECT_EQ(binds[2].value, Value(std::string("Äbc.pnh")));
    }
    // An attribute update names the value first, then the increment 1, then the id.
    EXPECT_EQ(update_folder_layout(5, std::nullopt).value().binds,
              (std::vector<Bind>{Bind{SqlType::Text, std::monostate{}}, int_bind(1), bigint_bind(5)}));
}

}  // namespace
}  // namespace vellora::core::query
