// Tag, entry-tag, folder-attribute and sync-mode operations against a real
// library folder and main.db; remote_events rows are read back as written.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "platform/file_info.h"
#include "vellora_core/api/cached_writes.h"
#include "vellora_core/api/entry_tags.h"
#include "vellora_core/api/folder_attrs.h"
#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/api/trash_paths.h"
#include "vellora_core/api/sync_mode.h"
#include "vellora_core/api/tags.h"
#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/util/time.h"
#include "vellora_core/db/tags.h"

namespace vellora::core::api {
namespace {

using db::EntryFlags;
using db::EntryKind;
using db::SyncMode;

using testing::OpsTest;
using testing::record_file;

// ---- frame and shared steps

TEST_F(OpsTest, ReservedIdsAreRefusedBeforeAnyRead) {
    // The upper bound itself is refused: 10000 is still reserved, while the entries these tests
    // add start at 20001. Zero and negative ids count as reserved as well.
    for (std::int64_t id : {10000LL, 2LL, 1LL, 0LL, -5LL}) {
        auto r = update_entry_tags(ctx(), id, {1}, true);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedEntryOperation);
        EXPECT_EQ(r.error().message(), "Unsupported entry operation");
        for (auto op : {&update_entry_only_local}) {
            auto s = op(ctx(), id);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().kind(), ErrorKind::UnsupportedEntryOperation);
        }
        // This operation takes a source flag before the id, so its signature does not fit the loop
        // above.
        auto o = update_entry_only_online(ctx(), false, id);
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error().kind(), ErrorKind::UnsupportedEntryOperation);
    }
    // A refused call must leave no trace in the event log either.
    EXPECT_TRUE(remote_rows().empty());
}

// The suffix goes before the last dot, joined by a dash: "a.tar.gz" splits into "a.tar" and ".gz".
// Without a dot it goes at the end. A name that starts with its only dot has an empty stem, so
// ".env" becomes "S.env" with no dash.
TEST(SharedSteps, NameWithSuffix) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"photo.jpg", "photo-S.jpg"}, {"a.tar.gz", "a.tar-S.gz"}, {"README", "README-S"},
        {"a.", "a-S."},               {".env", "S.env"},
    };
    for (auto& c : cases) EXPECT_EQ(name_with_suffix(c.in, "S"), c.out) << c.in;
}

TEST(SharedSteps, IdsToU64KeepsFirstOccurrence) {
    // Order follows the first occurrence: in {3, 1, 3, 2, 1} the second 3 and the second 1 fall
    // away. An empty list gives none, not an empty vector.
    EXPECT_EQ(ids_to_u64({3, 1, 3, 2, 1}), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(ids_to_u64({}), std::nullopt);
}

TEST_F(OpsTest, RestorePathStaysBelowTheRoot) {
    // The result is built from source_path and name; the parent id 2 has no part in the expected
    // paths.
    Entry e = make(20001, 2, "n", EntryKind::File);
    e.source_path = "x/y";
    auto p = restore_path(*store_, e);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->to_path_buf(), dir_ / "root" / "x" / "y" / "n");
    e.source_path.reset();
    EXPECT_EQ(restore_path(*store_, e)->to_path_buf(), dir_ / "root" / "n");
    // A source path that could leave the root or names no plain folder counts
    // as none: the entry goes back to the root.
    const std::vector<std::string> hostile = {"../out", "..", "/etc", "a/../../b", "a/..", "./x", "x/.",
                                              "x//y", "x/", "\\x", "x\\..\\..", std::string("x\0y", 3)};
    // The last sample is built with an explicit length, because a plain C string would end at the
    // NUL and test just "x".
    for (const auto& bad : hostile) {
        e.source_path = bad;
        auto q = restore_path(*store_, e);
        ASSERT_TRUE(q.ok()) << bad;
        EXPECT_EQ(q->to_path_buf(), dir_ / "root" / "n") << bad;
    }
    e.source_path.reset();
    // Only the source path has a fallback. A name that would climb out of the folder cannot be
    // replaced by anything, so it is an error.
    e.name = "..";
    EXPECT_FALSE(restore_path(*store_, e).ok());
}

TEST_F(OpsTest, ApplyNameRelinksCachedFolders) {
    // Renaming the parent must change the path the cache gives for its child, although the child's
    // own row is not renamed: "a/b" becomes "c/b".
    add(20001, 1, "a", EntryKind::Folder);
    add(20002, 20001, "b", EntryKind::Folder);
    auto r = apply_name(*store_, 20001, "c", util::time::now());
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(store_->cache->relative_path(20002), std::filesystem::path("c") / "b");
    // An unknown id is a success with an empty result, not an error.
    EXPECT_FALSE(apply_only_local(*store_, 99999).value().has_value());
}

// ---- folder attributes

TEST_F(OpsTest, FolderLayoutWritesCacheAndOneRemoteRow) {
    add(20001, 1, "a", EntryKind::Folder);
    auto f = update_folder_layout(ctx(), 20001, "grid");
    ASSERT_TRUE(f.ok() && f.value());
    EXPECT_EQ(store_->cache->get(20001)->folder.layout, "grid");
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The event carries the revision of the row that was returned, which ties the queued change to
    // that state of the folder.
    EXPECT_EQ(rows[0].revision, f.value()->revision);
    EXPECT_EQ(rows[0].data, R"({"type":"update_folder_layout","data":{"id":"20001","layout":"grid"}})");
    // The ranking call on an id without a row gives none and queues nothing, so the count below
    // stays at the one layout event.
    auto none = update_folder_ranking(ctx(), 99999, 5);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(remote_rows().size(), 1u);
}

// ---- tags

TEST_F(OpsTest, TagNamesAreValidatedAndUniqueInTheirGroup) {
    // Blanks around the name are trimmed before it is stored.
    auto a = create_tag_from_name(ctx(), "  apple ", std::nullopt);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->name, "apple");
    using namespace std::string_literals;
    // A NUL would cut the stored name short for every text reader of it.
    struct Bad { std::string name; std::string text; } bads[] = {
        {"a\nb", "标签名不合法：a\nb"}, {"x\n", "标签名不合法：x\n"}, {"   ", "标签名不为空"},
        {"\0hidden"s, "标签名不合法：\0hidden"s}, {"p\0q"s, "标签名不合法：p\0q"s},
        {" \0 "s, "标签名不合法： \0 "s}};
    // Trimming does not rescue a name with a line break or NUL in it: "x\n" is refused although
    // the break stands at the end. The error quotes the name as it was given, blanks included, and
    // a name of blanks alone gets the separate text for an empty one.
    for (auto& b : bads) {
        auto r = create_tag_from_name(ctx(), b.name, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidName);
        EXPECT_EQ(r.error().text(), b.text);
    }
    // The stored name is the trimmed "apple", so this clashes with the tag made from "  apple ".
    // No group counts as a group of its own for this check.
    auto dup = create_tag_from_name(ctx(), "apple", std::nullopt);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().to_user_message(), "标签创建失败 当前标签组下已存在同名标签");
    TagGroup g;
    g.id = 30001;
    g.name = "G";
    // This ranking leaves the place to the store; the first group so created gets 0.
    g.ranking = db::UNPLACED_RANKING;
    auto group = create_tag_group(ctx(), g);
    ASSERT_TRUE(group.ok()) << group.error().message();
    EXPECT_EQ(group->ranking, 0);
    // The same name is free in another group.
    ASSERT_TRUE(create_tag_from_name(ctx(), "apple", 30001).ok());
    auto rows = remote_rows();
    // Three creations succeeded: the loose tag, the group and the tag inside it. The refused ones
    // left no row. In the data, ids and the ranking are written as strings but the revision as a
    // number.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].data, R"({"type":"create_tag","data":{"id":")" + std::to_string(a->id) +
                                R"(","revision":1,"group_id":null,"name":"apple"}})");
    EXPECT_EQ(rows[1].data, R"({"type":"create_tag_group","data":{"id":"30001","revision":1,"name":"G","color":null,"ranking":"0"}})");
}

TEST_F(OpsTest, MovingTagsTakesFreeNamesAndSkipsNoOps) {
    auto loose = create_tag_from_name(ctx(), "red", std::nullopt);
    TagGroup g;
    g.id = 30001;
    g.name = "G";
    g.ranking = db::UNPLACED_RANKING;
    ASSERT_TRUE(create_tag_group(ctx(), g).ok());
    auto inside = create_tag_from_name(ctx(), "red", 30001);
    ASSERT_TRUE(loose.ok() && inside.ok());
    auto before = remote_rows().size();
    // The tag is already in the target group, so the result is empty and no event is queued.
    auto same = move_tags_to_group(ctx(), {*inside}, 30001);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same->empty());
    EXPECT_EQ(remote_rows().size(), before);
    auto moved = move_tags_to_group(ctx(), {*loose}, 30001);
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    ASSERT_EQ(moved->size(), 1u);
    // The group already holds a "red", so the tag that comes in is the one that gets another name.
    EXPECT_NE((*moved)[0].name, "red");
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().revision, 1);
    // The event must carry the name the tag received on the way, not the one it had before.
    EXPECT_NE(rows.back().data.find("\"name\":\"" + (*moved)[0].name + "\""), std::string::npos);
    // Deleting the group moves its tags out first (names made free again).
    auto gone = delete_tag_group(ctx(), 30001);
    ASSERT_TRUE(gone.ok() && gone->has_value());
    // The deletion is the last event, so whatever moving the tags out queues stands before it.
    EXPECT_EQ(remote_rows().back().data, R"({"type":"delete_tag_group","data":{"id":"30001"}})");
    // A second deletion finds no group and gives none; so does deleting a tag id that does not
    // exist.
    EXPECT_FALSE(delete_tag_group(ctx(), 30001)->has_value());
    EXPECT_FALSE(delete_tag(ctx(), 424242)->has_value());
}


// Tags moved together may clash with each other, not only with the tags
// already there: every one of them still gets a name of its own.
TEST_F(OpsTest, TagsMovedTogetherTakeNamesFreeOfEachOther) {
    // The ASSERT inside needs a function returning void, and its failure leaves this lambda alone:
    // the test itself would go on.
    auto group = [&](std::int64_t id, const char* name) {
        TagGroup g;
        g.id = id;
        g.name = name;
        g.ranking = db::UNPLACED_RANKING;
        ASSERT_TRUE(create_tag_group(ctx(), g).ok());
    };
    group(30001, "A");
    group(30002, "B");
    group(30003, "C");
    auto dup_a = create_tag_from_name(ctx(), "dup", 30001);
    auto dup_b = create_tag_from_name(ctx(), "dup", 30002);
    ASSERT_TRUE(dup_a.ok() && dup_b.ok());
    // Group C is empty, so the clash is purely between the two moved tags: one keeps "dup", the
    // other becomes "dup-(1)".
    auto moved = move_tags_to_group(ctx(), {*dup_a, *dup_b}, 30003);
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    // A set is compared because either tag may be the one that keeps its name. Two equal names
    // would collapse into one element and fail the comparison.
    std::set<std::string> names;
    for (const auto& t : *moved) names.insert(t.name);
    EXPECT_EQ(names, (std::set<std::string>{"dup", "dup-(1)"}));

    // A group holding "Red" and "Red-(1)" deleted while an ungrouped "Red" exists.
    ASSERT_TRUE(create_tag_from_name(ctx(), "Red", std::nullopt).ok());
    ASSERT_TRUE(create_tag_from_name(ctx(), "Red", 30001).ok());
    ASSERT_TRUE(create_tag_from_name(ctx(), "Red-(1)", 30001).ok());
    // The "dup" tag has already left group A, so just "Red" and "Red-(1)" come out of it. The
    // ungrouped "Red" takes the first name, and the name made free for the moved "Red" must not be
    // the "Red-(1)" that moves with it.
    auto gone = delete_tag_group(ctx(), 30001);
    ASSERT_TRUE(gone.ok()) << gone.error().message();
    EXPECT_TRUE(gone->has_value());
    auto all = db::tags::load_all_tags(ctx().database());
    ASSERT_TRUE(all.ok());
    // A multiset keeps equal names, so its size differs from that of the set built from it as soon
    // as two loose tags share one.
    std::multiset<std::string> loose;
    for (const auto& t : *all)
        if (!t.group_id) loose.insert(t.name);
    EXPECT_EQ(loose.size(), std::set<std::string>(loose.begin(), loose.end()).size());
    EXPECT_EQ(loose.count("Red"), 1u);
    // The ungrouped "Red" plus the two tags from the deleted group; the "dup" tags sit in group C
    // and do not count.
    EXPECT_EQ(loose.size(), 3u);
}
TEST_F(OpsTest, RenamesOfTagsAndGroups) {
    auto a = create_tag_from_name(ctx(), "a", std::nullopt);
    auto b = create_tag_from_name(ctx(), "b", std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok());
    // After trimming, the name equals the current one, which gives an empty result rather than a
    // clash of the tag with itself.
    EXPECT_FALSE(update_tag_name(ctx(), a->id, " a ")->has_value());
    auto clash = update_tag_name(ctx(), a->id, "b");
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().to_user_message(), "名称修改失败 当前标签组下已存在同名标签");
    auto ok = update_tag_name(ctx(), a->id, "c");
    ASSERT_TRUE(ok.ok() && ok->has_value());
    EXPECT_EQ(remote_rows().back().data, R"({"type":"update_tag_name","data":{"id":")" + std::to_string(a->id) +
                                             R"(","name":"c"}})");
    TagGroup g1, g2;
    g1.id = 30001, g1.name = "one", g1.ranking = db::UNPLACED_RANKING;
    g2.id = 30002, g2.name = "two", g2.ranking = db::UNPLACED_RANKING;
    ASSERT_TRUE(create_tag_group(ctx(), g1).ok());
    auto second = create_tag_group(ctx(), g2);
    ASSERT_TRUE(second.ok());
    // With the first group at 0, the next unplaced one is put a full step of 1'000'000'000 behind
    // it, which leaves room to sort others in between.
    EXPECT_EQ(second->ranking, 1'000'000'000);
    // Another group's name is allowed; the stored form keeps the index unique.
    auto renamed = update_tag_group_name(ctx(), 30002, "one");
    ASSERT_TRUE(renamed.ok() && renamed->has_value()) << (renamed.ok() ? "" : renamed.error().message());
    EXPECT_NE((*renamed)->name, "two");
    // The group had no colour to begin with, yet clearing it still returns the group and queues an
    // event with null.
    auto color = update_tag_group_color(ctx(), 30001, std::nullopt);
    ASSERT_TRUE(color.ok() && color->has_value());
    EXPECT_EQ(remote_rows().back().data, R"({"type":"update_tag_group_color","data":{"id":"30001","color":null}})");
}

// The last argument picks the side of the anchor group: true places the groups before it, false
// after it. The first three calls expect numbers that fit only while the stored rankings stay at
// 5, 6 and 7 billion, so each result is computed from the same start and not from the call before.
TEST_F(OpsTest, SortTagGroups) {
    auto group = [&](std::int64_t id, std::int64_t ranking) {
        TagGroup g;
        g.id = id;
        g.name = "g" + std::to_string(id);
        g.ranking = ranking;
        ASSERT_TRUE(create_tag_group(ctx(), g).ok());
    };
    group(30001, 5'000'000'000);
    group(30002, 6'000'000'000);
    group(30003, 7'000'000'000);
    using P = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Before the first group there is no lower neighbour, so one step is taken off: 5'000'000'000
    // - 1'000'000'000.
    EXPECT_EQ(*sort_tag_groups(ctx(), {30003}, 30001, true), (P{{30003, 4'000'000'000}}));
    // A group anchored to itself goes to the end: the last of the others stands at 7'000'000'000,
    // and one step more gives 8'000'000'000.
    EXPECT_EQ(*sort_tag_groups(ctx(), {30001}, 30001, false), (P{{30001, 8'000'000'000}}));
    // An unknown anchor id also means the end.
    EXPECT_EQ(*sort_tag_groups(ctx(), {30002}, 99, false), (P{{30002, 8'000'000'000}}));
    ASSERT_TRUE(update_tag_group_ranking(ctx(), 30001, 0).ok());
    ASSERT_TRUE(update_tag_group_ranking(ctx(), 30002, 3).ok());
    group(30004, 10);
    group(30005, 11);
    // Between 0 and 3 there are exactly two free whole numbers, so the two groups take 1 and 2.
    EXPECT_EQ(*sort_tag_groups(ctx(), {30004, 30005}, 30001, false), (P{{30004, 1}, {30005, 2}}));
    // Now the gap from 0 to 2 has one free number for two groups. Rankings spread by the full step
    // come back instead.
    ASSERT_TRUE(update_tag_group_ranking(ctx(), 30002, 2).ok());
    EXPECT_EQ(*sort_tag_groups(ctx(), {30004, 30005}, 30001, false),
              (P{{30004, 1'000'000'000}, {30005, 2'000'000'000}}));
    auto groups = vellora::core::db::tags::load_all_tag_groups(*db_);
    ASSERT_TRUE(groups.ok());
    // The anchor keeps its first place and its ranking of 0 through all of this.
    EXPECT_EQ(groups->front().id, 30001);
    EXPECT_EQ(groups->front().ranking, 0);
}

// ---- entry tags

TEST_F(OpsTest, EntryTagsAddReplaceRemove) {
    Entry f = add(20001, 1, "a.jpg");
    // The untidy text is written straight through the store, past the tag operations, to show how
    // they read it: as 3 and 9.
    ASSERT_TRUE(db::fe::fe_inner::update_entry_tags(*db_, f.id, std::string(" 3|9||x| "), util::time::now()).ok());
    // With true the ids are added to those present, with false they replace them. Here 3 is
    // present already and the second 5 is a repeat, so 5 alone is appended.
    auto added = update_entry_tags(ctx(), f.id, {5, 3, 5}, true);
    ASSERT_TRUE(added.ok() && added->has_value());
    EXPECT_EQ((*added)->tags, "3|9|5");
    EXPECT_TRUE(remote_rows().empty());  // not REMOTE
    auto again = update_entry_tags(ctx(), f.id, {9}, true);
    // Adding an id the entry already has changes nothing, which the equal revision shows.
    EXPECT_EQ((*again)->revision, (*added)->revision);

    add_flags(**added, EntryFlags::REMOTE);
    // Replacing by an empty list clears the tags to none, not to an empty text.
    auto cleared = update_entry_tags(ctx(), f.id, {}, false);
    ASSERT_TRUE(cleared.ok() && cleared->has_value());
    EXPECT_FALSE((*cleared)->tags.has_value());
    auto rows = remote_rows();
    // One row only: the earlier additions came before the REMOTE flag was set and are not queued
    // afterwards.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].revision, (*cleared)->revision);
    EXPECT_EQ(rows[0].data, R"({"type":"update_entry_tags","data":{"id":"20001","tag_ids":[],"updated_at":")" +
                                util::time::to_rfc3339_millis((*cleared)->updated_at) + "\"}}");

    ASSERT_TRUE(update_entry_tags(ctx(), f.id, {1, 2, 3}, false).ok());
    // The repeated id does no harm to the result. The event lists the ids as the caller gave them,
    // so 2 appears twice there.
    auto removed = remove_entry_tags(ctx(), f.id, {2, 2});
    ASSERT_TRUE(removed.ok() && removed->has_value());
    EXPECT_EQ((*removed)->tags, "1|3");
    EXPECT_NE(remote_rows().back().data.find(R"("type":"remove_entry_tags","data":{"id":"20001","tag_ids":["2","2"])"),
              std::string::npos);

    // An edit is recorded as a replacement by the list it made.
    auto edited = edit_entry_tags(ctx(), f.id, [](const Entry& e) {
        auto ids = read_tag_ids(e.tags);
        ids.push_back(7);
        return ids;
    });
    ASSERT_TRUE(edited.ok() && edited->has_value());
    EXPECT_EQ((*edited)->tags, "1|3|7");
    EXPECT_NE(remote_rows().back().data.find(R"("type":"update_entry_tags","data":{"id":"20001","tag_ids":["1","3","7"])"),
              std::string::npos);

    add(20002, 1, "dir", EntryKind::Folder);
    // A folder takes no tags: both calls succeed with an empty result.
    EXPECT_FALSE(update_entry_tags(ctx(), 20002, {1}, true)->has_value());
    EXPECT_FALSE(edit_entry_tags(ctx(), 20002, [](const Entry&) { return std::vector<std::int64_t>{1}; })->has_value());
    // Unlike update_entry_tags, which refuses id 2 as reserved, the removal accepts it and returns
    // the entry.
    auto trash = remove_entry_tags(ctx(), 2, {1});
    ASSERT_TRUE(trash.ok() && trash->has_value());
    EXPECT_EQ((*trash)->id, 2);
}

// Two callers changing the tags of the same entries at once: each change is
// applied to the tags stored when it is written, so neither is lost.
TEST_F(OpsTest, EntryTagChangesAtOnceKeepBoth) {
    using Change = std::function<ApiResult<MaybeEntry>(std::int64_t)>;
    struct Case {
        const char* name;
        std::string before;
        Change first;
        Change second;
        std::set<std::string> after;
    };
    // The two changes of a case touch different ids, so the expected set is the same whichever
    // thread writes first. In the third case "100|102" becomes 103 and 102 by one change and gains
    // 101 by the other.
    const std::vector<Case> cases{
        {"add and add", "100", [&](std::int64_t id) { return update_entry_tags(ctx(), id, {101}, true); },
         [&](std::int64_t id) { return update_entry_tags(ctx(), id, {102}, true); }, {"100", "101", "102"}},
        {"add and remove", "100|102", [&](std::int64_t id) { return update_entry_tags(ctx(), id, {101}, true); },
         [&](std::int64_t id) { return remove_entry_tags(ctx(), id, {100}); }, {"101", "102"}},
        {"replace one id by another and add", "100|102",
         [&](std::int64_t id) {
             // The new list is computed inside the callback from the entry passed to it. Reading
             // the tags before the call could work from a list the other thread has changed since.
             return edit_entry_tags(ctx(), id, [](const Entry& e) {
                 auto ids = read_tag_ids(e.tags);
                 std::replace(ids.begin(), ids.end(), std::int64_t{100}, std::int64_t{103});
                 return ids;
             });
         },
         [&](std::int64_t id) { return update_entry_tags(ctx(), id, {101}, true); }, {"101", "102", "103"}},
        {"drop an id and remove another", "100|102|104",
         [&](std::int64_t id) {
             return edit_entry_tags(ctx(), id, [](const Entry& e) {
                 auto ids = read_tag_ids(e.tags);
                 std::erase(ids, std::int64_t{100});
                 return ids;
             });
         },
         [&](std::int64_t id) { return remove_entry_tags(ctx(), id, {102}); }, {"104"}},
    };
    // Whether the threads meet on the same row is a matter of timing; many entries and several
    // rounds make it likely.
    constexpr int kEntries = 300;
    constexpr int kRounds = 3;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kEntries; ++i) ids.push_back(add(30001 + i, 1, "t" + std::to_string(i) + ".jpg").id);
    const std::string path = (dir_ / "main.db").string();
    for (const auto& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            // Each round starts from the same text, since the round before has already changed it.
            for (auto id : ids) ASSERT_TRUE(db::fe::fe_inner::update_entry_tags(*db_, id, c.before, util::time::now()).ok());
            // Both threads wait here for each other, so neither walks the entries before the other
            // has started. The latch lives on this round's stack, and the joins below keep it
            // alive until both are done.
            std::latch start(2);
            auto walk = [&](const Change& change) {
                start.arrive_and_wait();
                for (auto id : ids) EXPECT_TRUE(change(id).ok()) << c.name;
            };
            std::thread one(walk, c.first);
            std::thread two(walk, c.second);
            one.join();
            two.join();
            // The check reads over a connection of its own, which sees committed data only.
            ASSERT_TRUE(db_->commit().ok());

            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            // Wait up to ten seconds for a lock instead of getting SQLITE_BUSY at once.
            sqlite3_busy_timeout(raw, 10000);
            sqlite3_stmt* st = nullptr;
            // The ids of this test start at 30001, so the condition leaves out rows with lower
            // ids.
            ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT id, tags FROM entries WHERE id > 30000", -1, &st, nullptr), SQLITE_OK);
            int seen = 0;
            int wrong = 0;
            while (sqlite3_step(st) == SQLITE_ROW) {
                ++seen;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                std::set<std::string> got;
                // SQLite returns a null pointer for a NULL column, and a stream cannot be built
                // from that. The text is copied here, before the next step makes the pointer
                // invalid.
                std::istringstream pieces(text ? text : "");
                // The pieces go into a set, so the order in which the threads wrote does not
                // matter.
                for (std::string piece; std::getline(pieces, piece, '|');) got.insert(piece);
                if (got != c.after) ++wrong;
            }
            sqlite3_finalize(st);
            sqlite3_close(raw);
            // Without this count a query that finds no rows would pass with zero wrong ones.
            EXPECT_EQ(seen, kEntries) << c.name;
            EXPECT_EQ(wrong, 0) << c.name << ", round " << round;
        }
    }
}

// ---- sync modes


TEST_F(OpsTest, OnlyOnlineNeedsUploadedContentAndRemovesOnlyEntryFiles) {
    Entry dir = add(20001, 1, "d", EntryKind::Folder);
    Entry file = add(20002, 20001, "a.txt");
    std::filesystem::create_directories(dir_ / "root" / "d");
    std::ofstream(dir_ / "root" / "d" / "a.txt") << "x";
    record_file(*db_, file, dir_ / "root" / "d" / "a.txt");
    std::ofstream(dir_ / "root" / "d" / "local-only.txt") << "mine";
    add_flags(dir, EntryFlags::REMOTE);
    // REMOTE without REMOTE_BLOB is not enough for a file, so both the folder and the file itself
    // are refused below, each with its own message.
    add_flags(file, EntryFlags::REMOTE);
    auto refused = update_entry_only_online(ctx(), false, dir.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_user_message(), "文件夹内所有文件都同步到云端后才可设置为仅云端文件夹");
    auto rf = update_entry_only_online(ctx(), false, file.id);
    ASSERT_FALSE(rf.ok());
    EXPECT_EQ(rf.error().to_user_message(), "文件同步到云端后才可设置为仅云端文件");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "root" / "d" / "a.txt"));

    add_flags(file, EntryFlags::REMOTE_BLOB);
    // A file the library does not know of is never removed: it is not in the
    // cloud yet, so the folder stays as it is.
    auto unknown = update_entry_only_online(ctx(), false, dir.id);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().to_user_message(), "文件夹内所有文件都同步到云端后才可设置为仅云端文件夹");
    EXPECT_EQ(read_file(dir_ / "root" / "d" / "local-only.txt"), "mine");
    // The refusal must come before anything is changed: the uploaded file keeps its mode too, not
    // just the unknown file its content.
    EXPECT_EQ(read(file.id)->is_hidden, SyncMode::Normal);
    std::filesystem::remove(dir_ / "root" / "d" / "local-only.txt");

    auto ok = update_entry_only_online(ctx(), false, dir.id);
    ASSERT_TRUE(ok.ok() && ok->has_value()) << (ok.ok() ? "" : ok.error().message());
    EXPECT_EQ((*ok)->is_hidden, SyncMode::OnlyOnline);
    // Switching the folder takes the entries below it along.
    EXPECT_EQ(read(file.id)->is_hidden, SyncMode::OnlyOnline);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "root" / "d" / "a.txt"));
    // The switch to cloud-only queues no event, although both entries are REMOTE.
    EXPECT_TRUE(remote_rows().empty());
    // Already cloud-only: returned as it is.
    auto same = update_entry_only_online(ctx(), false, dir.id);
    ASSERT_TRUE(same.ok() && same->has_value());
    EXPECT_EQ((*same)->revision, (*ok)->revision);

    // Normal again: the folder comes back on disk with its identity recorded.
    std::filesystem::remove_all(dir_ / "root" / "d");
    auto back = update_entry_sync_normal(ctx(), dir.id);
    ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().message());
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "root" / "d"));
    EXPECT_TRUE(read(dir.id)->inode.has_value());
    // No runtime ignore rule may outlive the operations that set it, or the watcher would go on
    // skipping those paths.
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// What the cloud does not hold yet keeps its local copy: a file saved over
// after its upload, a file dropped into the folder not yet taken in, a file
// taken in but not uploaded. An unchanged uploaded file goes.
TEST_F(OpsTest, OnlyOnlineKeepsContentTheCloudLacks) {
    const EntryFlags in_cloud{EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB};
    enum class Then { Nothing, SaveLonger, SaveSameSizeLater, DropLateFile, LateRow };
    struct Case {
        const char* name;
        bool whole_folder;  // the folder is switched, else the file itself
        Then then;
        bool goes;          // cloud-only with the file removed
    } cases[] = {
        {"unchanged file", false, Then::Nothing, true},
        {"unchanged folder", true, Then::Nothing, true},
        {"file saved over", false, Then::SaveLonger, false},
        {"file saved over, same size", false, Then::SaveSameSizeLater, false},
        {"folder with a file saved over", true, Then::SaveLonger, false},
        {"folder with a late file", true, Then::DropLateFile, false},
        {"folder with a late row", true, Then::LateRow, false},
    };
    // All cases share one library, so ids and folder names come from a running counter and never
    // collide.
    std::int64_t next = 21000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder_name = "f" + std::to_string(next);
        Entry dir = add(next++, 1, folder_name, EntryKind::Folder);
        Entry file = add(next++, dir.id, "doc.bin");
        const auto dir_path = dir_ / "root" / folder_name;
        const auto file_path = dir_path / "doc.bin";
        write_file(file_path, "uploaded");
        record_file(*db_, file, file_path);
        add_flags(dir, EntryFlags::REMOTE);
        // Both flags are set in every case, so a refusal has to come from the disk or from the
        // late row, not from a missing flag on this file.
        add_flags(file, in_cloud.bits);

        std::string kept = "uploaded";
        switch (c.then) {
            case Then::Nothing: break;
            case Then::SaveLonger:
                kept = "saved later, longer";
                write_file(file_path, kept);
                break;
            case Then::SaveSameSizeLater: {
                // Eight bytes like "uploaded", so the size cannot give the change away.
                kept = "UPLOADED";
                const auto t = std::filesystem::last_write_time(file_path);
                write_file(file_path, kept);
                // The time is moved on by hand, because two writes in quick succession could end
                // up with the same time stamp.
                std::filesystem::last_write_time(file_path, t + std::chrono::seconds(3));
                break;
            }
            case Then::DropLateFile: write_file(dir_path / "late.bin", "late"); break;
            // Unlike the case above, the late file has a row here, but one without the upload
            // flags.
            case Then::LateRow:
                write_file(dir_path / "late.bin", "late");
                add(next++, dir.id, "late.bin");
                break;
        }
        const std::int64_t target = c.whole_folder ? dir.id : file.id;
        auto r = update_entry_only_online(ctx(), false, target);
        // For the cases that pass, the file must be gone and its row cloud-only; the checks after
        // the continue are for refusals.
        if (c.goes) {
            ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().message());
            EXPECT_EQ(read(file.id)->is_hidden, SyncMode::OnlyOnline);
            EXPECT_FALSE(std::filesystem::exists(file_path));
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_user_message(), c.whole_folder ? "文件夹内所有文件都同步到云端后才可设置为仅云端文件夹"
                                                              : "文件同步到云端后才可设置为仅云端文件");
        EXPECT_EQ(read_file(file_path), kept);
        EXPECT_EQ(read(file.id)->is_hidden, SyncMode::Normal);
        EXPECT_EQ(read(dir.id)->is_hidden, SyncMode::Normal);
        // The recorded identity stays as well, so the row still belongs to its file after the
        // refusal.
        EXPECT_TRUE(read(file.id)->inode.has_value());
        if (c.then == Then::DropLateFile || c.then == Then::LateRow) {
            EXPECT_EQ(read_file(dir_path / "late.bin"), "late");
        }
    }
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

TEST_F(OpsTest, OnlyLocalAndBackAnnounceFoldersParentsFirst) {
    Entry top = add(20001, 1, "top", EntryKind::Folder);
    add(20002, 20001, "mid", EntryKind::Folder);
    add(20003, 20002, "low", EntryKind::Folder);
    Entry file = add(20004, 20003, "f.txt");
    auto local = update_entry_only_local(ctx(), top.id);
    ASSERT_TRUE(local.ok() && local->has_value()) << (local.ok() ? "" : local.error().message());
    auto rows = remote_rows();
    // One deletion of the top folder stands for the whole subtree; the folders and the file below
    // it get no events of their own.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data, R"({"type":"delete_entry","data":{"id":"20001"}})");
    // The deletion carries the revision that follows the one of the returned entry.
    EXPECT_EQ(rows[0].revision, (*local)->revision + 1);
    // The cached folders follow down to the deepest level, not just the one that was switched.
    EXPECT_EQ(store_->cache->get(20003)->entry.is_hidden, SyncMode::OnlyLocal);

    // Below a local-only folder nothing goes back to normal on its own.
    auto refused = update_entry_sync_normal(ctx(), file.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_user_message(), "同步失败，请先同步父文件夹到云端");
    auto online = update_entry_only_online(ctx(), true, file.id);
    ASSERT_FALSE(online.ok());
    EXPECT_EQ(online.error().to_user_message(), "设置失败，仅本地文件夹下不允许仅云端文件");

    auto back = update_entry_sync_normal(ctx(), top.id);
    ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().message());
    rows = remote_rows();
    // The deletion from before plus one creation for each of the three folders. The file gets
    // none.
    ASSERT_EQ(rows.size(), 4u);
    // Index 0 is the deletion, so rows 1 to 3 match ids 20001 to 20003: a folder is announced
    // before the one inside it.
    for (std::size_t i = 1; i < 4; ++i) {
        // rfind from position 0 can match at the very start only, which makes it a test for the
        // prefix.
        EXPECT_EQ(rows[i].data.rfind(R"({"type":"create_entry","data":{"entry":)", 0), 0u) << rows[i].data;
        EXPECT_NE(rows[i].data.find("\"" + std::to_string(20000 + i) + "\""), std::string::npos) << rows[i].data;
    }
    for (std::int64_t id : {20001, 20002, 20003}) EXPECT_TRUE(read(id)->status.contains(EntryFlags::REMOTE)) << id;
    // The folders count as REMOTE at once, while the file goes back to normal mode without the
    // flag.
    EXPECT_FALSE(read(file.id)->status.contains(EntryFlags::REMOTE));
    EXPECT_EQ(read(file.id)->is_hidden, SyncMode::Normal);
    // Already normal: unchanged, nothing queued.
    ASSERT_TRUE(update_entry_sync_normal(ctx(), top.id).ok());
    EXPECT_EQ(remote_rows().size(), 4u);
}

TEST_F(OpsTest, MissingParentInCacheIsReported) {
    Entry dir = add(20001, 1, "gone", EntryKind::Folder);
    Entry e = add(20002, 20001, "orphan.txt");
    // Only the cached node goes; the folder's row is still in the database. The operation must
    // therefore notice the gap in the cache.
    store_->cache->remove_folder_tree(dir);
    auto r = update_entry_only_local(ctx(), e.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::FolderNotExists);
    // The error names the missing parent, not the entry the caller asked for.
    EXPECT_EQ(r.error().text(), "ID: 20001");
}

}  // namespace
}  // namespace vellora::core::api
