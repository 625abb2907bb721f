/*
 * Checks the database-level reads against a real store: the first test covers one folder's
 * listings, ranking windows and counts, the second covers scans over the whole table, content
 * hashes and batched look-ups. Both add their rows through the store and commit before reading,
 * because the reads may use a connection other than the writer's.
 */
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/store_fixture.h"

namespace vellora::core::db::fe {
namespace {

using testing::StoreTest;

// Reduces entries to their ids in the order given, so the comparisons below check the order as
// well as the members.
std::vector<std::int64_t> ids(const std::vector<Entry>& v) {
    std::vector<std::int64_t> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
}

TEST_F(StoreTest, ChildListingsWindowsAndBoundaries) {
    Entry dir = add(20001, ROOT_ID, "D", EntryKind::Folder);
    // Each new entry goes in front: rankings fall as they are added.
    for (std::int64_t id = 20002; id <= 20006; ++id) add(id, dir.id, "f" + std::to_string(id) + ".txt");
    // Added last, so it has the lowest ranking and leads the listing ahead of the files.
    Entry sub = add(20007, dir.id, "S", EntryKind::Folder);
    ASSERT_TRUE(db_->commit().ok());

    auto all = find_children(*db_, dir.id);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{20007, 20006, 20005, 20004, 20003, 20002}));
    EXPECT_EQ(ids(*find_children(*db_, dir.id, ChildKind::Folders)), (std::vector<std::int64_t>{20007}));
    EXPECT_EQ(*find_children_ids(*db_, dir.id, ChildKind::Files),
              (std::vector<std::int64_t>{20006, 20005, 20004, 20003, 20002}));

    // Nearest first from the anchor, handed back in ascending ranking.
    EXPECT_EQ(ids(*fetch_entries_above(*db_, dir.id, 20004, 2)), (std::vector<std::int64_t>{20006, 20005}));
    // Larger rankings belong to entries added earlier, so going down from 20004 meets 20003 and
    // then 20002.
    EXPECT_EQ(ids(*fetch_entries_below(*db_, dir.id, 20004, 2)), (std::vector<std::int64_t>{20003, 20002}));
    EXPECT_TRUE(fetch_entries_above(*db_, dir.id, 99999, 2)->empty()) << "an anchor without a row";
    EXPECT_EQ(ids(*fetch_front_entries(*db_, dir.id, 3)), (std::vector<std::int64_t>{20007, 20006, 20005}));

    EXPECT_EQ(last_child_folder(*db_, dir.id)->value().id, sub.id);
    EXPECT_EQ(first_child_file(*db_, dir.id)->value().id, 20006);
    EXPECT_FALSE(last_child_folder(*db_, sub.id)->has_value());
    add(20008, sub.id, "only-file.txt");
    ASSERT_TRUE(db_->commit().ok());
    EXPECT_FALSE(last_child_folder(*db_, sub.id)->has_value()) << "files are no folders";
    EXPECT_FALSE(first_child_file(*db_, ROOT_ID)->has_value()) << "the root holds only a folder";

    EXPECT_EQ(*count_sub_files(*db_, dir.id), 5);
    EXPECT_EQ(*count_sub_folders(*db_, dir.id), 1);
    // Five files in D and one in S: this count covers the whole library, not one folder.
    EXPECT_EQ(*count_all_files(*db_), 6);
}

TEST_F(StoreTest, ScansHashesAndBatches) {
    for (std::int64_t id = 20001; id <= 20005; ++id) {
        Entry e = make(id, ROOT_ID, "f" + std::to_string(id), EntryKind::File);
        // One entry stays without the hash, so the look-up must find four of the five.
        if (id != 20004) e.content_hash = "h1";
        ASSERT_TRUE(fe_impl::create_entry(*store_, e).ok());
    }
    ASSERT_TRUE(db_->commit().ok());

    // The reserved folders have the smallest ids, so a scan without a cursor starts with them.
    EXPECT_EQ(ids(*scan_entries(*db_, 2, std::nullopt, false)), (std::vector<std::int64_t>{ROOT_ID, TRASH_ID}));
    EXPECT_EQ(ids(*scan_entries(*db_, 2, 20002, false)), (std::vector<std::int64_t>{20003, 20004}));
    EXPECT_EQ(ids(*scan_entries(*db_, 2, 20002, true)), (std::vector<std::int64_t>{20001, TRASH_ID}));
    EXPECT_EQ(load_entries_by_content_hash(*db_, "h1")->size(), 4u);
    EXPECT_TRUE(find_entries_by_content_hash(*db_, "none")->empty());

    // Longer than one IN list: read in pieces, in the order asked, missing ids skipped.
    std::vector<std::int64_t> wanted;
    // None of these 1500 ids has a row; they only push the real ones past the first piece.
    for (int i = 0; i < 1500; ++i) wanted.push_back(900000 + i);
    wanted.push_back(20005);
    wanted.push_back(20001);
    // Asked for twice, 20005 comes back once, at its first place.
    wanted.push_back(20005);
    EXPECT_EQ(ids(*load_entries_by_ids(*db_, wanted)), (std::vector<std::int64_t>{20005, 20001}));
    // Only files were added here, so the two folders are the root and the trash.
    EXPECT_EQ(load_all_folders(*db_)->size(), 2u);
}

}  // namespace
}  // namespace vellora::core::db::fe
