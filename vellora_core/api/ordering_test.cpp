// Entry and folder rankings on a real main.db: placements before, after and at
// the front, rebalancing of crowded places, folder renumbering, subfolders by
// name, and the pinned-folders step in front of entry placement.
#include <gtest/gtest.h>

#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/api/sort_entries.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {
namespace {

using db::EntryFlags;
using db::EntryKind;
using testing::OpsTest;
using P = Rankings;

constexpr std::int64_t G = 1'000'000'000;
constexpr std::int64_t kTop = 9'000'000'000'000'000'000;

class OrderingTest : public OpsTest {
protected:
    Entry ranked(std::int64_t id, std::int64_t parent, std::int64_t ranking, EntryKind kind = EntryKind::File) {
        Entry e = make(id, parent, "n" + std::to_string(id), kind);
        e.ranking = ranking;
        auto r = db::fe::fe_impl::create_entry(*store_, e);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return *r;
    }
    void folder_ranking(std::int64_t id, std::int64_t ranking) {
        auto f = db::fe::fe_inner::update_folder_ranking(*db_, id, ranking);
        ASSERT_TRUE(f.ok() && f->has_value());
        store_->cache->update_folder(**f);
    }
    std::int64_t ranking_of(std::int64_t id) { return read(id)->ranking; }
    std::int64_t folder_ranking_of(std::int64_t id) { return store_->cache->get(id)->folder.ranking; }
    void pin_folders(bool on) { ctx().config.update(std::nullopt, std::nullopt, std::nullopt, on, dir_ / "cache", 0, {}); }
};

TEST_F(OrderingTest, PlacementsOnlyComputeRankings) {
    add(20001, 1, "empty", EntryKind::Folder);
    add(20002, 1, "front", EntryKind::Folder);
    ranked(20020, 20002, 5 * G);
    add(20003, 1, "between", EntryKind::Folder);
    ranked(20030, 20003, 1 * G);
    ranked(20031, 20003, 3 * G);
    ranked(20032, 20003, 7 * G);
    committed();
    struct Case {
        std::vector<std::int64_t> ids;
        std::int64_t parent;
        std::optional<std::int64_t> at;
        bool before;
        P expected;
    } cases[] = {
        {{30001, 30002, 30003}, 20001, std::nullopt, false, {{30001, kTop - 3 * G}, {30002, kTop - 2 * G}, {30003, kTop - G}}},
        {{30001, 30002}, 20002, std::nullopt, true, {{30001, 3 * G}, {30002, 4 * G}}},
        {{30001, 30002, 30003}, 20003, 20031, true, {{30001, G + G / 2}, {30002, 2 * G}, {30003, 2 * G + G / 2}}},
        {{30001}, 20003, 20032, false, {{30001, 8 * G}}},
        {{}, 20003, 20031, false, {}},
    };
    for (const auto& c : cases) {
        auto r = sort_entries(ctx(), c.ids, c.parent, c.at, c.before);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.parent;
    }
    for (std::optional<std::int64_t> at : {std::optional<std::int64_t>(20020), std::optional<std::int64_t>(99999)}) {
        auto r = sort_entries(ctx(), {30001}, 20003, at, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_user_message(), "指定的排序位置不存在");
    }
    EXPECT_TRUE(committed().empty());
    EXPECT_TRUE(remote_rows().empty());
}

TEST_F(OrderingTest, CrowdedPlacesAreRebalancedFirst) {
    add(20001, 1, "d", EntryKind::Folder);
    Entry a = ranked(20010, 20001, 10);
    ranked(20011, 20001, 12);
    add_flags(a, EntryFlags::REMOTE);
    committed();
    EXPECT_EQ(*sort_entries(ctx(), {30001}, 20001, 20010, false), (P{{30001, 11}}));
    EXPECT_TRUE(committed().empty());

    // Two do not fit between 10 and 12: the small folder is re-ranked from the
    // back, then the placement is computed again.
    auto r = sort_entries(ctx(), {30001, 30002}, 20001, 20010, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ranking_of(20011), kTop);
    EXPECT_EQ(ranking_of(20010), kTop - G);
    const std::int64_t step = G / 3;
    EXPECT_EQ(*r, (P{{30001, kTop - G + step}, {30002, kTop - G + 2 * step}}));
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);  // only the synchronised entry
    const Entry now = *read(20010);
    EXPECT_EQ(rows[0].revision, now.revision);
    EXPECT_EQ(rows[0].data, R"({"type":"move_entry","data":{"id":"20010","to_parent_id":"20001","name":null,"ranking":")" +
                                std::to_string(kTop - G) + R"(","updated_at":")" + util::time::to_rfc3339_millis(now.updated_at) +
                                "\"}}");
}

TEST_F(OrderingTest, SixCrowdedEntriesAreAllReRanked) {
    add(20001, 1, "d", EntryKind::Folder);
    for (int i = 0; i < 6; ++i) ranked(20010 + i, 20001, 100 + i);
    committed();
    auto r = sort_entries(ctx(), {30001}, 20001, 20012, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ranking_of(20010 + i), kTop - (5 - i) * G) << i;
    EXPECT_EQ(*r, (P{{30001, kTop - 3 * G + G / 2}}));
    EXPECT_EQ(committed().size(), 6u);  // one change per re-ranked entry
}

TEST_F(OrderingTest, FolderRankings) {
    add(20001, 1, "parent", EntryKind::Folder);
    add(20002, 20001, "x", EntryKind::Folder);
    add(20003, 20001, "y", EntryKind::Folder);
    add(20004, 20001, "file.png");
    folder_ranking(20002, 5);
    folder_ranking(20003, 9);
    committed();
    // Two folders placed in a parent with no other subfolders, in their
    // current order; the file among the ids is no folder and is left out.
    ASSERT_TRUE(sort_entries_ops::sort_folders(ctx(), {20003, 20002, 20004}, 20001, std::nullopt, false).ok());
    EXPECT_EQ(folder_ranking_of(20002), G);
    EXPECT_EQ(folder_ranking_of(20003), 2 * G);
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].data, R"({"type":"update_folder_ranking","data":{"id":"20002","ranking":"1000000000"}})");

    add(20005, 20001, "z", EntryKind::Folder);
    folder_ranking(20002, 1);
    folder_ranking(20003, 5 * G);
    // Before a first sibling of ranking 1: no room, the parent is renumbered.
    ASSERT_TRUE(sort_entries_ops::sort_folders(ctx(), {20005}, 20001, 20002, true).ok());
    EXPECT_EQ(folder_ranking_of(20005), G);
    EXPECT_EQ(folder_ranking_of(20002), 2 * G);
    EXPECT_EQ(folder_ranking_of(20003), 3 * G);
    // After the last sibling.
    ASSERT_TRUE(sort_entries_ops::sort_folders(ctx(), {20005}, 20001, 20003, false).ok());
    EXPECT_EQ(folder_ranking_of(20005), 4 * G);
    auto missing = sort_entries_ops::place_new_folder(ctx(), 30001, 20001, 99999, true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_user_message(), "指定的排序位置不存在");
    auto placed = sort_entries_ops::place_new_folder(ctx(), 30001, 20001, 20002, true);
    ASSERT_TRUE(placed.ok());
    EXPECT_EQ(*placed, G);
}

TEST_F(OrderingTest, SubfoldersByName) {
    add(20001, 1, "parent", EntryKind::Folder);
    add(20002, 20001, "img10", EntryKind::Folder);
    add(20003, 20001, "IMG2", EntryKind::Folder);
    add(20004, 20001, "中文", EntryKind::Folder);
    add(20005, 20001, "apple", EntryKind::Folder);
    committed();
    ASSERT_TRUE(sort_entries_ops::sort_subfolders(ctx(), 20001, false).ok());
    EXPECT_EQ(folder_ranking_of(20005), G);
    EXPECT_EQ(folder_ranking_of(20003), 2 * G);
    EXPECT_EQ(folder_ranking_of(20002), 3 * G);
    EXPECT_EQ(folder_ranking_of(20004), 4 * G);
    ASSERT_TRUE(sort_entries_ops::sort_subfolders(ctx(), 20001, true).ok());
    EXPECT_EQ(folder_ranking_of(20004), G);
    EXPECT_EQ(folder_ranking_of(20005), 4 * G);
}

TEST_F(OrderingTest, PinnedFoldersMoveTheAnchorToTheFirstFile) {
    add(20001, 1, "p", EntryKind::Folder);
    ranked(20010, 20001, 1 * G, EntryKind::Folder);
    ranked(20011, 20001, 2 * G, EntryKind::Folder);
    ranked(20020, 20001, 4 * G);
    ranked(20021, 20001, 6 * G);
    ranked(20012, 20001, 8 * G, EntryKind::Folder);  // a folder listed among the files
    committed();
    pin_folders(true);
    // A folder dropped after a file goes before the first file.
    auto f = sort_entries_ops::sort_with_pinned_folders(ctx(), {20012, 20001}, 20001, 20021, false);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(*f, (P{{20012, 3 * G}}));
    // Files dropped next to a folder: before the first file too, in their
    // current order whatever the given order.
    auto files = sort_entries_ops::sort_with_pinned_folders(ctx(), {20021, 20020}, 20001, 20010, false);
    ASSERT_TRUE(files.ok());
    const std::int64_t third = 2 * G / 3;
    EXPECT_EQ(*files, (P{{20020, 2 * G + third}, {20021, 2 * G + 2 * third}}));
    // Same kinds, no anchor, or pinning off: the anchor stays.
    EXPECT_EQ(*sort_entries_ops::sort_with_pinned_folders(ctx(), {20011}, 20001, 20010, false), (P{{20011, G + G / 2}}));
    EXPECT_EQ(*sort_entries_ops::sort_with_pinned_folders(ctx(), {20012}, 20001, std::nullopt, false), (P{{20012, 0}}));
    pin_folders(false);
    EXPECT_EQ(*sort_entries_ops::sort_with_pinned_folders(ctx(), {20012}, 20001, 20021, false), (P{{20012, 7 * G}}));
    // Only the folder itself: nothing to place.
    EXPECT_TRUE(sort_entries_ops::sort_with_pinned_folders(ctx(), {20001}, 20001, 20021, false)->empty());
    EXPECT_TRUE(committed().empty());
}

}  // namespace
}  // namespace vellora::core::api
