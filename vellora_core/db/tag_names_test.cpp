/*
 * Checks the name lookups and the search for a free name against a real SQLite file with the
 * current schema. A fixture fills a few groups and tags whose names already include numbered ones,
 * so the search has to go past more than one taken name. The last test removes a table to see that
 * a database error comes back as an error and not as a free name.
 */
#include "vellora_core/db/tag_names.h"

#include <gtest/gtest.h>

#include "vellora_core/db/schema.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db::tags {
namespace {

class UniqueNames : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::sqlite::Connection::open(dir_.file("main.db"));
        ASSERT_TRUE(c.ok());
        conn_.emplace(std::move(c).value());
        ASSERT_TRUE(conn_->exec(db::schema::init_sql()).ok());
        // "Red" and "Trips" each stand beside their own "-(1)" form, so the first free number for
        // both is 2. Green has no group, which exercises the IS NULL form of the lookup.
        ASSERT_TRUE(conn_->exec("INSERT INTO tag_groups (id, revision, name, pinyin, ranking) VALUES "
                                "(1, 1, 'Colours', 'colours', 1), (2, 1, 'Other', 'other', 2), "
                                "(3, 1, 'Trips', 'trips', 3), (4, 1, 'Trips-(1)', 'trips-(1)', 4);"
                                "INSERT INTO tags (id, revision, group_id, name, pinyin, category) VALUES "
                                "(10, 1, 1, 'Red', 'red', 'R'), (11, 1, 1, 'Red-(1)', 'red-(1)', 'R'), "
                                "(12, 1, 1, 'Red.old', 'red.old', 'R'), (13, 1, 2, 'Blue', 'blue', 'B'), "
                                "(14, 1, NULL, 'Green', 'green', 'G');")
                        .ok());
    }
    testing::TempDir dir_;
    // Declared after dir_, so it is destroyed first: the connection is gone before the directory
    // that holds its file.
    std::optional<db::sqlite::Connection> conn_;
};

TEST_F(UniqueNames, TagNamesAreFreeWithinTheirGroup) {
    struct Case {
        std::optional<std::int64_t> group;
        const char* wanted;
        const char* free;
    };
    // The same name can be free in one group and taken in another, and "no group" counts as a
    // scope of its own. "Red.old" becomes "Red.old-(1)", with the number after the dot part.
    const Case cases[] = {
        {1, "Yellow", "Yellow"},
        {1, "Red", "Red-(2)"},
        {1, "Red.old", "Red.old-(1)"},
        {2, "Red", "Red"},          // taken only in another group
        {std::nullopt, "Red", "Red"},
        {std::nullopt, "Green", "Green-(1)"},
        {1, "Green", "Green"},      // taken only without a group
        {2, "Blue", "Blue-(1)"},
        {1, "red", "red"},          // names compare exactly
    };
    for (const auto& c : cases) {
        auto r = unique_tag_name(*conn_, c.group, c.wanted);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.free) << c.wanted;
    }
    auto found = find_tag_by_name_with_conn(*conn_, 1, "Red-(1)");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->id, 11);
    EXPECT_EQ((*found)->group_id, 1);
    auto none = find_tag_by_name_with_conn(*conn_, std::nullopt, "Blue");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(UniqueNames, GroupNames) {
    auto r = unique_tag_group_name(*conn_, "Trips");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "Trips-(2)");
    auto free = unique_tag_group_name(*conn_, "New");
    ASSERT_TRUE(free.ok());
    EXPECT_EQ(*free, "New");
    auto g = find_tag_group_by_name_with_conn(*conn_, "Other");
    ASSERT_TRUE(g.ok() && g->has_value());
    EXPECT_EQ((*g)->id, 2);
}

TEST_F(UniqueNames, DatabaseErrorsEndTheSearch) {
    // Without the table the first lookup cannot even be prepared, so the search ends on its first
    // pass.
    ASSERT_TRUE(conn_->exec("DROP TABLE tags;").ok());
    auto r = unique_tag_name(*conn_, 1, "Red");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sql);
}

}  // namespace
}  // namespace vellora::core::db::tags
