// Folder attributes, tags and tag groups on the wire.
#include "vellora_core/records/library_records.h"

#include <gtest/gtest.h>

#include "vellora_core/records/test_support.h"

namespace vellora::core::db {
namespace {

using namespace records::testing;

constexpr std::string_view kFolder =
    R"({"entry_id":"10001","revision":3,"file_count":2,"folder_count":1,"ranking":"-7","layout":"grid",)"
    R"("sort_by":"created_at","sort_order":"desc"})";
constexpr std::string_view kTag =
    R"({"id":"5","revision":1,"group_id":null,"name":"红色","pinyin":"hongse","category":"h"})";
constexpr std::string_view kGroup = R"({"id":"9","revision":2,"name":"g","pinyin":"g","color":null,"ranking":"1"})";

TEST(LibraryRecordsWire, ExactTextAndRoundTrip) {
    Folder f{10001, 3, 2, 1, -7, "grid", SortBy::CreatedAt, SortOrder::Desc};
    EXPECT_EQ(codec::write(f), kFolder);
    EXPECT_EQ(keys_of(codec::write(f)).size(), 8u);
    EXPECT_EQ(*codec::read_text<Folder>(kFolder), f);
    Folder bare{10001, 1, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(codec::write(bare),
              R"({"entry_id":"10001","revision":1,"file_count":0,"folder_count":0,"ranking":"0","layout":null,)"
              R"("sort_by":null,"sort_order":null})");

    Tag t{5, 1, std::nullopt, "红色", "hongse", "h"};
    EXPECT_EQ(codec::write(t), kTag);
    EXPECT_EQ(*codec::read_text<Tag>(kTag), t);
    TagGroup g{9, 2, "g", "g", std::nullopt, 1};
    EXPECT_EQ(codec::write(g), kGroup);
    EXPECT_EQ(*codec::read_text<TagGroup>(kGroup), g);
}

TEST(LibraryRecordsRead, FolderValues) {
    auto base = json(kFolder);
    auto absent = codec::read<Folder>(without(without(without(base, "layout"), "sort_by"), "sort_order"));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->layout || absent->sort_by || absent->sort_order);
    struct IdCase {
        const char* key;
        const char* text;
        std::int64_t want;
    };
    for (auto [key, text, want] : {IdCase{"entry_id", "\"123\"", 123}, {"entry_id", "123", 123},
                                   {"entry_id", "\"+123\"", 123}, {"entry_id", "null", 0}, {"entry_id", "true", 0},
                                   {"entry_id", "12.5", 0}, {"entry_id", "{}", 0}, {"ranking", "1e3", 0}}) {
        auto r = codec::read<Folder>(with(base, key, text));
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(std::string(key) == "ranking" ? r->ranking : r->entry_id, want) << text;
    }
    auto desc = codec::read<Folder>(with(base, "sort_order", R"({"desc":null})"));
    ASSERT_TRUE(desc.ok());
    EXPECT_EQ(desc->sort_order, std::optional<SortOrder>(SortOrder::Desc));

    struct Bad {
        const char* key;
        const char* text;
        const char* error;
    };
    for (auto [key, text, error] : {
             Bad{"entry_id", "\" 123\"", "invalid digit found in string"},
             {"entry_id", "\"12a\"", "invalid digit found in string"},
             {"revision", "3.0", "invalid type: floating point `3.0`, expected i32"},
             {"revision", "\"3\"", "invalid type: string \"3\", expected i32"},
             {"revision", "2147483648", "invalid value: integer `2147483648`, expected i32"},
             {"sort_by", "\"Name\"",
              "unknown variant `Name`, expected one of `id`, `ranking`, `name`, `size`, `dimensions`, `rating`, "
              "`created_at`, `updated_at`, `deleted_at`, `creation`, `modification`"},
             {"sort_order", "\"DESC\"", "unknown variant `DESC`, expected `asc` or `desc`"},
             {"sort_order", "{}", "invalid value: map, expected map with a single key"},
             {"sort_by", "3", "invalid type: integer `3`, expected string or map"},
         })
        EXPECT_EQ(error_of<Folder>(with(base, key, text)), error) << key << " = " << text;
    EXPECT_EQ(error_of<Folder>(with(without(base, "entry_id"), "Entry_id", "\"1\"")), "missing field `entry_id`");
    EXPECT_EQ(error_of<Folder>(with(base, "other", R"([1,{"a":2}])")), "<ok>");
}

TEST(LibraryRecordsRead, TagAndGroup) {
    auto tag = json(kTag);
    EXPECT_EQ(error_of<Tag>(without(tag, "group_id")), "missing field `group_id`");
    auto zero = codec::read<Tag>(with(tag, "group_id", "\"0\""));
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero->group_id, std::optional<std::int64_t>(0));
    EXPECT_EQ(error_of<Tag>(without(without(tag, "name"), "pinyin")), "missing field `name`");
    EXPECT_EQ(error_of<Tag>(twice(tag, "name", "\"红色\"")), "duplicate field `name`");

    EXPECT_EQ(error_of<TagGroup>(json(R"(["9",2,"g","g",null])")),
              "invalid length 5, expected struct TagGroup with 6 elements");
    auto six = codec::read<TagGroup>(json(R"(["9",2,"g","g",null,"4"])"));
    ASSERT_TRUE(six.ok());
    EXPECT_FALSE(six->color);
    EXPECT_EQ(six->ranking, 4);
    EXPECT_EQ(error_of<TagGroup>(json(R"(["9",2,"g","g",null,"4",1])")),
              "invalid length 7, expected 6 elements in sequence");
    EXPECT_EQ(error_of<Folder>(json("\"x\"")), "invalid type: string \"x\", expected struct Folder");
}

}  // namespace
}  // namespace vellora::core::db
