/*
 * Checks the folder cache against a small tree that is rebuilt for each test, without a database.
 * The tests read paths, ancestors, descendants and trash membership, then change the tree through
 * the cache's writers and read it again. Since look-ups return copies, a test edits its own entry
 * and hands it back through update_entry() before the cache can show the change.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "vellora_core/db/fe/cache.h"

namespace vellora::core::db::fe {
namespace {

// Sets the same id on the entry and the folder row; without an inode argument the entry has none.
CachedFolder node(std::int64_t id, std::int64_t parent, std::string name, std::optional<std::int64_t> inode = {}) {
    CachedFolder n;
    n.entry.id = id;
    n.entry.parent_id = parent;
    n.entry.name = std::move(name);
    n.entry.kind = EntryKind::Folder;
    n.entry.inode = inode;
    n.folder.entry_id = id;
    return n;
}

// root(1) / A(20001) / B(20002), root / Z(20003), trash(2) / T(20004) / U(20005)
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root and the trash folder have parent -1, so upward walks have two possible ends.
        // Only A and B carry inodes.
        cache.build({node(1, -1, "Vellora"), node(2, -1, "Trash"), node(20001, 1, "A", 11), node(20002, 20001, "B", 12),
                     node(20003, 1, "Z"), node(20004, 2, "T"), node(20005, 20004, "U")});
    }
    std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    FeCache cache;
};

TEST_F(CacheTest, RelativePaths) {
    // Both tops give an empty path, so a relative path alone doesn't tell which of the two trees
    // it belongs to; the empty path resolves to the root.
    EXPECT_EQ(cache.relative_path(1), std::filesystem::path());
    EXPECT_EQ(cache.relative_path(2), std::filesystem::path());
    EXPECT_EQ(cache.relative_path(20001), std::filesystem::path("A"));
    EXPECT_EQ(cache.relative_path(20002), std::filesystem::path("A") / "B");
    EXPECT_EQ(cache.relative_path(20005), std::filesystem::path("T") / "U");
    EXPECT_EQ(cache.get_by_relative_path("A/B")->entry.id, 20002);
    EXPECT_EQ(cache.get_by_relative_path("")->entry.id, 1);
    EXPECT_FALSE(cache.get_by_relative_path("a/B"));  // case counts
    // The byte 0xff never occurs in valid UTF-8; such a name has to end in no result.
    EXPECT_FALSE(cache.get_by_relative_path("A/\xff"));
}

TEST_F(CacheTest, BrokenParentLinksEndTheWalks) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    cache.insert_folder(node(30001, 99999, "orphan"));
    cache.insert_folder(node(30002, 30002, "self"));
    // 30003 names a parent that is not cached yet, and 30004 then closes the loop, so inserting
    // must not depend on the parent being there.
    cache.insert_folder(node(30003, 30004, "c1"));
    cache.insert_folder(node(30004, 30003, "c2"));
    EXPECT_FALSE(cache.relative_path(30001));
    EXPECT_TRUE(sink->contains("Missing folder"));
    EXPECT_FALSE(cache.relative_path(30002));
    EXPECT_TRUE(sink->contains("Invalid data, parent_id == id"));
    EXPECT_FALSE(cache.relative_path(30003));
    EXPECT_FALSE(cache.is_in_trash(30003));
    // In a loop each folder is listed once: the walk from 30003 goes to 30004 and ends on meeting
    // 30003 again.
    EXPECT_EQ(sorted(cache.ancestor_ids(30003)), (std::vector<std::int64_t>{30003, 30004}));
    // The start is left out even though the loop leads back to it.
    EXPECT_EQ(cache.descendant_folder_ids(30003), (std::vector<std::int64_t>{30004}));
    cache.remove_folder_tree(cache.get(30003)->entry);
    EXPECT_FALSE(cache.get(30004));
}

TEST_F(CacheTest, Walks) {
    // Starts with the folder itself and goes upward to the top, in that order, so this result is
    // compared unsorted.
    EXPECT_EQ(cache.ancestor_ids(20002), (std::vector<std::int64_t>{20002, 20001, 1}));
    EXPECT_EQ(cache.ancestor_ids(2), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(cache.ancestor_ids(424242).empty());
    EXPECT_EQ(sorted(cache.descendant_folder_ids(1)), (std::vector<std::int64_t>{20001, 20002, 20003}));
    EXPECT_TRUE(cache.descendant_folder_ids(20002).empty());
    EXPECT_TRUE(cache.is_in_trash(2));
    EXPECT_FALSE(cache.is_in_trash(1));
    EXPECT_TRUE(cache.is_in_trash(20005));
    EXPECT_FALSE(cache.is_in_trash(424242));
}

TEST_F(CacheTest, UpdateEntryFollowsRenamesMovesAndInodes) {
    Entry a = cache.get(20001)->entry;
    a.name = "C";
    a.inode = 99;
    cache.update_entry(a);
    EXPECT_EQ(cache.get_child_by_name(1, "C")->entry.id, 20001);
    EXPECT_FALSE(cache.get_child_by_name(1, "A"));
    // B was not updated itself; its path follows because it is put together from the current names
    // of its parents.
    EXPECT_EQ(cache.relative_path(20002), std::filesystem::path("C") / "B");
    EXPECT_FALSE(cache.get_by_inode(11));
    EXPECT_EQ(cache.get_by_inode(99)->entry.id, 20001);
    EXPECT_EQ(cache.get_by_inode(12)->entry.id, 20002);  // unchanged inode stays

    a.parent_id = 20003;
    cache.update_entry(a);
    // The move has to take A off the old parent's child list as well as add it under Z.
    EXPECT_EQ(sorted(cache.child_folder_ids(1)), (std::vector<std::int64_t>{20003}));
    EXPECT_EQ(cache.relative_path(20002), std::filesystem::path("Z") / "C" / "B");

    // The copy still has the folder's name, parent and inode 99; only its id and kind differ.
    Entry file = a;
    file.id = 50000;
    file.kind = EntryKind::File;
    cache.update_entry(file);  // not a cached folder: nothing happens
    EXPECT_FALSE(cache.get(50000));
}

TEST_F(CacheTest, SubtreeSyncMarking) {
    Entry a = cache.get(20001)->entry;
    a.status.bits = EntryFlags::ALL;
    a.is_hidden = SyncMode::OnlyOnline;
    Entry b = cache.get(20002)->entry;
    b.status.bits = EntryFlags::ALL;
    b.mtime = 5;
    // B is stored before A, because passing in A with its changed mode is what marks the folders
    // below it; the other order would overwrite B's marking.
    cache.update_entry(b);
    cache.update_entry(a);
    auto cb = cache.get(20002)->entry;
    EXPECT_EQ(cb.is_hidden, SyncMode::OnlyOnline);
    // 0x1ffc has the two lowest bits clear: switching to OnlyOnline takes these from folders
    // below.
    EXPECT_EQ(cb.status.bits, 0x1ffc);
    EXPECT_FALSE(cb.inode || cb.mtime);
    EXPECT_FALSE(cache.get_by_inode(12));  // the cleared inode no longer leads here
    EXPECT_EQ(cache.get(20001)->entry.status.bits, EntryFlags::ALL);  // taken as passed in

    Entry root = cache.get(1)->entry;
    root.status.bits = EntryFlags::ALL;
    cache.update_entry(root);
    cache.set_subtree_only_local(1);
    EXPECT_EQ(cache.get(1)->entry.status.bits, 0x1cff);
    // 0x1ffc & 0x1cbf is 0x1cbc: the bits lost in the first switch stay lost, and 0x40 goes too,
    // which the root above keeps.
    EXPECT_EQ(cache.get(20002)->entry.status.bits, 0x1ffc & 0x1cbf);
    EXPECT_EQ(cache.get(20003)->entry.is_hidden, SyncMode::OnlyLocal);
}

TEST_F(CacheTest, RemoveFolderTree) {
    cache.remove_folder_tree(cache.get(20001)->entry);
    EXPECT_FALSE(cache.get(20001) || cache.get(20002));
    EXPECT_FALSE(cache.get_by_inode(11) || cache.get_by_inode(12));
    // The parent's child list must drop A too, not only the folder and inode maps.
    EXPECT_EQ(sorted(cache.child_folder_ids(1)), (std::vector<std::int64_t>{20003}));
}

}  // namespace
}  // namespace vellora::core::db::fe
