/*
 * Drives a Sidebar through its list, mark and search methods and checks the resulting rows, marks
 * and written values. Small helpers build folder records and reduce the visible tree to pairs of
 * id and depth, so each expectation reads as a picture of the tree. The fixtures include orphans,
 * trashed folders and looping parents.
 */
#include "vellora_uix/state/sidebar.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_core/util/time.h"

namespace vellora::uix::state {
namespace {

// Ranking defaults to 0, so folders made without one are ordered by id.
core::records::UiFolder sb_folder(std::int64_t id, std::int64_t parent, std::string name, std::int64_t ranking = 0,
                                  std::int64_t files = 0) {
    core::records::UiFolder f;
    f.id = id;
    f.parent_id = parent;
    f.name = std::move(name);
    f.ranking = ranking;
    f.file_count = files;
    return f;
}

// The lookup uses at(), which throws if a key in `folder_tree` has no node, so this also checks
// that the two containers agree.
std::vector<std::pair<std::string, std::uint64_t>> sb_rows(const Sidebar& s) {
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    for (const auto& id : s.folder_tree) rows.emplace_back(id, s.folder_nodes.at(id).depth);
    return rows;
}

using Rows = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(SidebarTree, VisibleRowsAndDepths) {
    // The input is out of order on purpose: 10003 comes before 10002 with the same ranking, so the
    // id has to decide.
    Sidebar s;
    s.set_folders({sb_folder(1, -1, "root", 0, 1), sb_folder(2, -1, "trash"), sb_folder(10003, 1, "b", 5, 2),
                   sb_folder(10002, 1, "a", 5, 3), sb_folder(10004, 10002, "a1", 0, 4),
                   sb_folder(10005, 2, "binned"), sb_folder(10006, 10005, "deep in trash"),
                   sb_folder(10007, 999, "orphan")});
    // Root at depth 1, its children at 2 ordered by ranking then id; the trash
    // and what lies in it never shown; an orphan is a root at depth 2.
    EXPECT_EQ(sb_rows(s), (Rows{{"1", 1}, {"10002", 2}, {"10003", 2}, {"10007", 2}}));
    // The sum of files in the root and below: 1 + 2 + 3 + 4. Folder 10004 counts although its row
    // is hidden.
    EXPECT_EQ(s.folder_nodes.at("1").descendant_count, 10u);
    // The leaf mark depends on having children, not on being expanded.
    EXPECT_FALSE(s.folder_nodes.at("10002").is_leaf);
    EXPECT_TRUE(s.folder_nodes.at("10003").is_leaf);

    // Writing the set directly does not update the rows, so rebuild_nodes must follow. Expanding
    // 10005 has no effect because it lies in the trash.
    s.expanded = {10002, 10005};
    s.rebuild_nodes();
    EXPECT_EQ(sb_rows(s), (Rows{{"1", 1}, {"10002", 2}, {"10004", 3}, {"10003", 2}, {"10007", 2}}));

    EXPECT_TRUE(s.is_in_folder(10004, 1));
    EXPECT_TRUE(s.is_in_folder(10004, 10002));
    EXPECT_FALSE(s.is_in_folder(10004, 10003));
    // The ancestor paths cover the whole list, so trashed folders are found here although they
    // have no row.
    EXPECT_TRUE(s.is_in_folder(10006, 2));
    // An unknown parent has no path to search.
    EXPECT_FALSE(s.is_in_folder(424242, 1));
    EXPECT_EQ(s.ancestor_ids(10004), (std::vector<std::int64_t>{10002, 1}));

    Sidebar empty;
    empty.set_folders({});
    EXPECT_TRUE(empty.folder_tree.empty());
    EXPECT_TRUE(empty.folder_nodes.empty());
}

TEST(SidebarTree, CyclesEndEveryWalk) {
    Sidebar s;
    // 10001 and 10002 name each other as parent, and 10003 names itself.
    s.set_folders({sb_folder(1, -1, "root"), sb_folder(10001, 10002, "x", 0, 1), sb_folder(10002, 10001, "y", 0, 1),
                   sb_folder(10003, 10003, "self", 0, 1), sb_folder(10004, 1, "fine")});
    // No member of a loop has a parent outside it, so the walk has no way in and the rows leave
    // them out.
    EXPECT_EQ(sb_rows(s), (Rows{{"1", 1}, {"10004", 2}}));
    // The walk stops once it holds more entries than there are folders: 6 entries for 5 folders.
    EXPECT_LE(s.ancestor_ids(10001).size(), s.folders.size() + 1);
    EXPECT_FALSE(s.is_in_folder(10001, 1));
    // The walk finds 10002 and stops on meeting 10001 again.
    EXPECT_LE(s.descendants(10001).size(), 2u);
    EXPECT_EQ(s.expand_recursively(10003), std::vector<std::int64_t>{10003});
    // The values still build.
    EXPECT_TRUE(s.sync_state().is_object());
}

TEST(SidebarTree, UpsertKeepsCountsAndRankingRemoveRebuilds) {
    Sidebar s;
    auto stored = sb_folder(10001, 1, "old", 7, 12);
    stored.layout = "grid";
    stored.sort_by = core::db::SortBy::Size;
    stored.sort_order = core::db::SortOrder::Desc;
    s.set_folders({sb_folder(1, -1, "root"), stored});
    // As a changed entry brings it: no folder row.
    auto renamed = sb_folder(10001, 1, "new", 0, 0);
    // The new record carries ranking 0 and no files, so the expectations below hold only if the
    // stored values are kept.
    s.upsert_folder(renamed);
    EXPECT_EQ(s.find_folder(10001)->name, "new");
    EXPECT_EQ(s.find_folder(10001)->file_count, 12);
    EXPECT_EQ(s.find_folder(10001)->ranking, 7);
    EXPECT_EQ(s.find_folder(10001)->layout, std::optional<std::string>("grid"));
    EXPECT_EQ(s.find_folder(10001)->sort_by, core::db::SortBy::Size);
    EXPECT_EQ(s.find_folder(10001)->sort_order, core::db::SortOrder::Desc);
    s.upsert_folder(sb_folder(10002, 1, "fresh", 1));
    // The row appears at once because the root is open without being expanded.
    EXPECT_TRUE(s.folder_nodes.count("10002"));
    // Kept in (ranking, id) order without a full sort; a move redraws the paths.
    EXPECT_EQ(s.folders[1].id, 10002);
    // A new parent with ranking 0 in the record: the folder moves, yet keeps its ranking of 7.
    s.upsert_folder(sb_folder(10001, 10002, "moved"));
    EXPECT_TRUE(s.is_in_folder(10001, 10002));
    EXPECT_EQ(s.find_folder(10001)->ranking, 7);
    s.remove_folder(10001);
    EXPECT_FALSE(s.folder_nodes.count("10001"));
    EXPECT_EQ(s.find_folder(10002)->name, "fresh");
}

TEST(SidebarTree, MarksAndRecursiveExpansion) {
    Sidebar s;
    s.set_folders({sb_folder(1, -1, "root"), sb_folder(10001, 1, "a"), sb_folder(10002, 10001, "b"),
                   sb_folder(10003, 10002, "c")});
    // Focusing a hidden folder keeps the focus where it was.
    s.focus_folder(10001);
    // 10003 has no row yet, since 10001 and 10002 are both closed.
    s.focus_folder(10003);
    EXPECT_EQ(s.focused, 10001);
    // Editing a hidden folder is recorded and shows once it is visible.
    s.start_editing(10002);
    EXPECT_EQ(s.editing, 10002);
    auto opened = s.expand_recursively(10001);
    // Everything below comes first and the folder itself last.
    EXPECT_EQ(opened, (std::vector<std::int64_t>{10002, 10003, 10001}));
    EXPECT_TRUE(s.folder_nodes.at("10002").editing);
    // All three were in the set, the leaf 10003 included.
    EXPECT_EQ(s.collapse_recursively(10001).size(), 3u);
    // The rows left are the root, which stays open, and 10001.
    EXPECT_EQ(s.folder_tree.size(), 2u);
}

TEST(SidebarSearch, NeverListsRootOrTrashAndEmptyMatchIsEmpty) {
    Sidebar s;
    // The root and the trash also contain the search text, so only the check on regular ids keeps
    // them out.
    s.set_folders({sb_folder(1, -1, "photos root"), sb_folder(2, -1, "photos trash"), sb_folder(10001, 1, "photos"),
                   sb_folder(10002, 1, "music")});
    EXPECT_TRUE(s.sync_state().find("filters")->is_null());
    s.filters.insert(core::query::FilterType::Filename, {core::query::Filter::should("pho")});
    auto v = s.sync_state();
    // The one match has no listed parent, so it starts a walk and needs no expansion to show.
    EXPECT_EQ(codec::to_text(*v.find("folder_tree")), R"(["10001"])");
    EXPECT_TRUE(v.find("filters")->is_object());
    s.filters.insert(core::query::FilterType::Filename, {core::query::Filter::should("zzz")});
    v = s.sync_state();
    // A search without hits gives an empty array and an empty object, not null.
    EXPECT_EQ(codec::to_text(*v.find("folder_tree")), "[]");
    EXPECT_EQ(codec::to_text(*v.find("folder_nodes")), "{}");
}

TEST(SidebarValues, UiFolderHasItsEighteenKeys) {
    // The negative ranking checks that its sign survives in the text.
    auto f = sb_folder(10001, 1, "a", -5, 3);
    f.created_at = core::util::time::DateTime{std::chrono::sys_days{std::chrono::year{2023} / 5 / 1} + std::chrono::hours{8} +
                                  std::chrono::milliseconds{123}};
    f.sort_by = core::db::SortBy::Name;
    auto v = ui_folder_value(f);
    ASSERT_EQ(v.as_object().size(), 18u);
    EXPECT_EQ(v.find("id")->as_string(), "10001");
    EXPECT_EQ(v.find("parent_id")->as_string(), "1");
    EXPECT_EQ(v.find("ranking")->as_string(), "-5");
    // Unset optionals keep their keys with a null value, which the count of 18 relies on.
    EXPECT_TRUE(v.find("mtime")->is_null());
    EXPECT_TRUE(v.find("layout")->is_null());
    EXPECT_TRUE(v.find("sort_order")->is_null());
    EXPECT_EQ(v.find("sort_by")->as_string(), "name");
    EXPECT_EQ(v.find("file_count")->as_uint(), 3u);
    EXPECT_EQ(v.find("created_at")->as_string().substr(0, 10), "2023-05-01");
    // `updated_at` was never set, so this checks that the milliseconds are written even when they
    // are zero.
    const auto& updated = v.find("updated_at")->as_string();
    EXPECT_EQ(updated.substr(updated.size() - 5), ".000Z");
}

}  // namespace
}  // namespace vellora::uix::state
