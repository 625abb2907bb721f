/*
 * Checks the tag and tag-group SQL on a real database file in a temporary folder, plus the integer
 * and text forms of the model types. Writes reach the writer through the `Database&` overloads or
 * through `run`, which hands a lambda the connection and the event list. The writer's idle commit
 * is set an hour away, so a test calls `db.commit()` itself before it reads the file or takes the
 * recorded events.
 */
#include <gtest/gtest.h>

#include "vellora_core/db/tags.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db {
namespace {

using testing::Recorder;
using testing::TempDir;

TEST(Model, ColumnForms) {
    // 8191 is 2^13 - 1, the thirteen low bits all set, so 8192 is the first value with a bit
    // outside them. -1 fails as well, having its high bits set.
    EXPECT_EQ(EntryFlags::from_sql(8191)->bits, 8191);
    EXPECT_EQ(EntryFlags::from_sql(0)->bits, 0);
    EXPECT_EQ(EntryFlags::from_sql(8192).error(), "Unrecognized flags variant");
    EXPECT_FALSE(EntryFlags::from_sql(-1).ok());
    EXPECT_EQ(EntryFlags{0x41}.debug(), "EntryFlags(LOCAL_BLOB | REMOTE)");
    EXPECT_EQ(EntryFlags{0}.debug(), "EntryFlags(0x0)");
    EXPECT_EQ(*sort_by_from_str("CREATED_AT"), SortBy::CreatedAt);
    EXPECT_EQ(sort_by_from_str("createdat").error(), "Failed to parse SortBy: createdat");
    EXPECT_EQ(*sort_order_from_str("Desc"), SortOrder::Desc);
    EXPECT_EQ(sort_by_from_sql("foo").error(), "Unrecognized sort_by variant: foo");
    EXPECT_EQ(sort_order_from_sql("up").error(), "Unrecognized sort_order variant");
    EXPECT_FALSE(sort_by_from_json_text("Name").has_value());
    EXPECT_EQ(sync_mode_from_sql(3).error(), "Unrecognized enum variant");
    Entry e = Entry::make_new();
    // Reading skips the piece that is not a number and keeps the repeated 12. Writing drops the
    // repeat, and an empty list gives no value rather than an empty text.
    e.tags = "12|x|12|7";
    EXPECT_EQ(e.tag_ids(), (std::vector<std::int64_t>{12, 12, 7}));
    EXPECT_EQ(ids_to_tag_text({12, 12, 7}), "12|7");
    EXPECT_FALSE(ids_to_tag_text({}).has_value());
    auto root = Entry::new_root_folder();
    auto trash = Entry::new_trash_folder();
    EXPECT_EQ(std::tuple(root.id, root.parent_id, root.name), std::tuple(std::int64_t{1}, std::int64_t{-1}, std::string("Vellora")));
    EXPECT_EQ(std::tuple(trash.id, trash.parent_id, trash.name), std::tuple(std::int64_t{2}, std::int64_t{-1}, std::string("Trash")));
    EXPECT_EQ(e.ranking, UNPLACED_RANKING);
    EXPECT_EQ(display_name(EntryKind::Folder), "文件夹");
}

class TagsTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so `db` has to stay last: it goes while its folder
    // still exists and while `rec`, whose sender holds a pointer to it, is alive.
    TempDir dir;
    Recorder rec;
    Database db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), rec.sender(), testing::manual_commit()).value();

    // `R` cannot be deduced from `f`, so callers name it. `f` is copied into a lambda that is not
    // mutable and must therefore be callable as const.
    template <class R, class F>
    Result<R, Error> run(F f) {
        return db.execute<R>([f](sqlite::Connection& c, EventList* ev) { return f(c, ev); });
    }
    // Uses the name as its own pinyin, at revision 1 and with no colour. The default ranking
    // leaves the place to create_tag_group.
    TagGroup group(std::int64_t id, std::string name, std::int64_t ranking = UNPLACED_RANKING) {
        return TagGroup{id, 1, name, name, std::nullopt, ranking};
    }
};

TEST_F(TagsTest, GroupRankingsAndItsEdges) {
    for (std::int64_t id : {20001, 20002, 20003}) {
        auto g = run<TagGroup>([&, id](auto& c, auto* ev) { return tags::create_tag_group(c, group(id, "g" + std::to_string(id)), ev); });
        ASSERT_TRUE(g.ok());
    }
    ASSERT_TRUE(db.commit().ok());
    std::vector<std::int64_t> rankings;
    auto groups = vellora::core::db::tags::load_all_tag_groups(db);
    ASSERT_TRUE(groups.ok());
    for (auto& g : *groups) rankings.push_back(g.ranking);
    // Unplaced groups are put after the highest ranking: the first gets 0 and each later one
    // 1000000000 more.
    EXPECT_EQ(rankings, (std::vector<std::int64_t>{0, 1000000000, 2000000000}));

    // The usual gap is 1000000000. 9223372035854775807 is the largest input whose sum still fits,
    // giving exactly INT64_MAX. One more would overflow, so the step shrinks to 1, and INT64_MAX
    // itself stays where it is.
    EXPECT_EQ(tags::next_group_ranking(5), 1000000005);
    EXPECT_EQ(tags::next_group_ranking(-5), 999999995);
    EXPECT_EQ(tags::next_group_ranking(9223372035854775807), INT64_MAX);
    EXPECT_EQ(tags::next_group_ranking(9223372035854775808ull - 0), 9223372035854775809);
    EXPECT_EQ(tags::next_group_ranking(INT64_MAX), INT64_MAX);
}

TEST_F(TagsTest, CreateTagChecksGroupAndOverwrites) {
    auto missing = run<Tag>([](auto& c, auto* ev) { return tags::create_tag(c, Tag{30001, 1, 777, "a", "a", "A"}, ev); });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Tag group not exists: '777'");

    ASSERT_TRUE(vellora::core::db::tags::create_tag(db, Tag{30001, 1, std::nullopt, "red", "", "R"}).ok());
    // The same id again overwrites the row. Revision 4 is stored as given, while the passed
    // "ignored" and "Z" give way to values worked out from "2blue", whose leading digit puts it in
    // category "#".
    auto over = vellora::core::db::tags::create_tag(db, Tag{30001, 4, std::nullopt, "2blue", "ignored", "Z"});
    ASSERT_TRUE(over.ok());
    EXPECT_EQ(*over, (Tag{30001, 4, std::nullopt, "2blue", "2blue", "#"}));
    ASSERT_TRUE(db.commit().ok());
    auto events = rec.take();
    // The create refused for group 777 left no event, so just the insert and the overwrite are
    // here. The second arrives as an update that carries the old row.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<event::TagCreated>(events[0]).new_.name, "red");
    EXPECT_EQ(std::get<event::TagUpdated>(events[1]).old.name, "red");
    EXPECT_TRUE(vellora::core::db::tags::load_all_tags(db)->size() == 1);
    EXPECT_EQ(vellora::core::db::tags::load_tags_by_ids(db, {}).value().size(), 0u);
}

// A tag or group whose id was just made here never takes the row already
// holding that id: the clash fails and the row stays. A pulled one carries
// the id it has on every device and overwrites.
TEST_F(TagsTest, AFreshIdNeverOverwritesTheRowHoldingIt) {
    struct Case {
        bool group;
        bool fresh_id;
    };
    std::int64_t id = 40000;
    for (Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        // Each case gets an id of its own, 40001 to 40004, so a row kept by one case cannot clash
        // with the next.
        ++id;
        auto create = [&](const std::string& word) -> Result<void, Error> {
            const std::string name = word + std::to_string(id);  // names are unique too
            if (c.group) {
                VL_TRY(run<TagGroup>([&](auto& conn, auto* ev) {
                    return tags::create_tag_group(conn, group(id, name), ev, c.fresh_id);
                }));
            } else {
                VL_TRY(run<Tag>([&](auto& conn, auto* ev) {
                    return tags::create_tag(conn, Tag{id, 1, std::nullopt, name, name, "K"}, ev, c.fresh_id);
                }));
            }
            return {};
        };
        ASSERT_TRUE(create("kept").ok());
        ASSERT_TRUE(db.commit().ok());
        // Drops the first create's event, so the size checked at the end counts what the second
        // create sent.
        rec.take();
        auto again = create("other");
        EXPECT_EQ(again.ok(), !c.fresh_id) << c.group;
        if (!again.ok()) {
            EXPECT_EQ(again.error().kind(), ErrorKind::Sql);
        }
        // `column` opens its own connection and sees committed rows only. The commit must also
        // succeed after a failed insert.
        ASSERT_TRUE(db.commit().ok());
        const std::string table = c.group ? "tag_groups" : "tags";
        EXPECT_EQ(testing::column(dir.file("main.db"), "SELECT name FROM " + table + " WHERE id = " + std::to_string(id)),
                  std::vector<std::string>{(c.fresh_id ? "kept" : "other") + std::to_string(id)})
            << c.group;
        if (c.fresh_id) {
            EXPECT_EQ(rec.size(), 0u) << c.group;
        }
    }
}

TEST_F(TagsTest, RenamesMovesAndDeletes) {
    ASSERT_TRUE(vellora::core::db::tags::create_tag(db, Tag{30001, 1, std::nullopt, "red", "red", "R"}).ok());
    for (const char* name : {"rose", "9lives"})
        ASSERT_TRUE(run<std::optional<Tag>>([name](auto& c, auto* ev) { return tags::update_tag(c, 30001, name, ev); }).ok());
    ASSERT_TRUE(db.commit().ok());
    auto t = vellora::core::db::tags::load_tags_by_ids(db, {30001}).value();
    ASSERT_EQ(t.size(), 1u);
    // Revision 1 plus two renames gives 3.
    EXPECT_EQ(t[0].revision, 3);
    EXPECT_EQ(t[0].category, "#");

    auto bad = run<std::vector<Tag>>([&](auto& c, auto* ev) { return tags::move_tags_to_group(c, t, 999, ev); });
    EXPECT_EQ(bad.error().kind(), ErrorKind::TagGroupNotExists);
    ASSERT_TRUE(run<TagGroup>([&](auto& c, auto* ev) { return tags::create_tag_group(c, group(20001, "g"), ev); }).ok());
    Tag moved = t[0];
    // The changed name would show up in the pinyin if a move recomputed it. The unknown id 99999
    // is left out of the result and is no error.
    moved.name = "renamed";
    std::vector<Tag> list = {moved, Tag{99999, 1, std::nullopt, "ghost", "", "G"}};
    auto out = run<std::vector<Tag>>([&](auto& c, auto* ev) { return tags::move_tags_to_group(c, list, 20001, ev); });
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].group_id, 20001);
    EXPECT_EQ((*out)[0].pinyin, "9lives") << "a move keeps pinyin and category";

    // The group had no colour to begin with, yet setting none still raises the revision and sends
    // an event.
    auto colour = run<std::optional<TagGroup>>([](auto& c, auto* ev) { return tags::update_tag_group_color(c, 20001, std::nullopt, ev); });
    ASSERT_TRUE(colour.ok() && colour->has_value());
    EXPECT_EQ((*colour)->revision, 2);
    auto del1 = run<std::optional<Tag>>([](auto& c, auto* ev) { return tags::delete_tag(c, 30001, ev); });
    auto del2 = run<std::optional<Tag>>([](auto& c, auto* ev) { return tags::delete_tag(c, 30001, ev); });
    EXPECT_TRUE(del1->has_value());
    EXPECT_FALSE(del2->has_value());
    ASSERT_TRUE(db.commit().ok());
    std::vector<std::string> kinds;
    for (auto& e : rec.take()) kinds.emplace_back(kind_name(e));
    // The refused move, the ghost tag and the second delete add nothing to this list.
    EXPECT_EQ(kinds, (std::vector<std::string>{"TagCreated", "TagUpdated", "TagUpdated", "TagGroupCreated",
                                               "TagUpdated", "TagGroupUpdated", "TagDeleted"}));
}

}  // namespace
}  // namespace vellora::core::db
