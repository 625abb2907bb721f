// The inspector's values and the small conversions of the pages' records.
#include <gtest/gtest.h>

#include <functional>

#include "libs/codec/json_text.h"
#include "vellora_uix/pages/inspector.h"
#include "vellora_uix/pages/page_values.h"

namespace vellora::uix::pages {
namespace {

// Description, link, tags and rating stay at their defaults, so a case sets just what it tests.
// The fixed size of 10 makes sums easy to check.
core::records::UiEntry inspected(std::int64_t id, std::int64_t parent) {
    core::records::UiEntry e;
    e.id = id;
    e.parent_id = parent;
    e.name = "e" + std::to_string(id);
    e.size = 10;
    return e;
}

// Keys come out in stored order, so comparing the result checks the order of members as well as
// their names.
std::vector<std::string> keys_of(const codec::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.push_back(m.key);
    return out;
}

// The folder's entry must have exactly four keys, while the file takes the full form with its
// parent id as text.
TEST(Inspector, OneFolderOneFileAndNothing) {
    EXPECT_EQ(codec::to_text(inspector::for_selection({})), "{}");
    auto folder = inspected(10001, 1);
    folder.is_folder = true;
    auto v = inspector::for_selection({&folder});
    EXPECT_EQ(v.find("type")->as_string(), "folder");
    EXPECT_EQ(keys_of(*v.find("entry")), (std::vector<std::string>{"created_at", "id", "name", "parent_id"}));
    EXPECT_EQ(codec::to_text(*v.find("selection")), R"({"count":1,"inclusion":["10001"]})");
    auto file = inspected(7, 10001);
    auto f = inspector::for_selection({&file});
    EXPECT_EQ(f.find("type")->as_string(), "entry");
    EXPECT_EQ(f.find("entry")->find("parent_id")->as_string(), "10001");
}

// Each case edits two otherwise alike files and checks one merged field. Type, ids and summed size
// must hold whatever the edit was.
TEST(Inspector, SeveralFilesMerge) {
    struct Case {
        const char* name;
        std::function<void(core::records::UiEntry&, core::records::UiEntry&)> make;
        std::function<void(const codec::Value&)> check;
    } cases[] = {
        {"different descriptions",
         [](auto& a, auto& b) {
             a.description = "x";
             b.description = "y";
         },
         [](const codec::Value& e) { EXPECT_TRUE(e.find("description")->is_null()); }},
        {"same description",
         [](auto& a, auto& b) { a.description = b.description = "x"; },
         [](const codec::Value& e) { EXPECT_EQ(e.find("description")->as_string(), "x"); }},
        {"same tags in another order",
         [](auto& a, auto& b) {
             // The same tags in another order count as different, because the lists are compared
             // element by element.
             a.tag_ids = {1, 2};
             b.tag_ids = {2, 1};
         },
         [](const codec::Value& e) { EXPECT_TRUE(e.find("tag_ids")->as_array().empty()); }},
        {"two folders",
         [](auto& a, auto& b) {
             a.parent_id = 10001;
             b.parent_id = 10002;
         },
         [](const codec::Value& e) { EXPECT_TRUE(e.find("parent_id")->is_null()); }},
        {"one folder",
         [](auto& a, auto& b) { a.parent_id = b.parent_id = 10005; },
         [](const codec::Value& e) { EXPECT_EQ(e.find("parent_id")->as_string(), "10005"); }},
        {"different ratings",
         [](auto& a, auto& b) {
             // A rating against no rating is a difference too, so the merged rating is null and
             // not 3.
             a.rating = 3;
             b.rating.reset();
         },
         [](const codec::Value& e) { EXPECT_TRUE(e.find("rating")->is_null()); }},
    };
    for (const auto& c : cases) {
        // New entries for every case keep one case's edits from reaching the next.
        auto a = inspected(1, 1);
        auto b = inspected(2, 1);
        c.make(a, b);
        auto v = inspector::for_selection({&a, &b});
        EXPECT_EQ(v.find("type")->as_string(), "entries") << c.name;
        EXPECT_EQ(codec::to_text(*v.find("selection")), R"({"count":2,"inclusion":["1","2"]})") << c.name;
        // Sizes are added, not compared: 10 + 10 gives 20.
        EXPECT_EQ(v.find("entry")->find("size")->as_uint(), 20u) << c.name;
        // The check functions don't know which case they serve; the trace adds its name to their
        // failures.
        SCOPED_TRACE(c.name);
        c.check(*v.find("entry"));
    }
}

// The aggregate arrives with tags, a description and a link, so the test shows they are removed
// and not merely absent. The count of 41 is passed on as given, not worked out from the one
// excluded id.
TEST(Inspector, AWholeListingButSome) {
    auto agg = inspected(5, 1);
    agg.tag_ids = {3};
    agg.description = "d";
    agg.link = "l";
    auto v = inspector::for_all_but_excluded(agg, std::nullopt, {9}, 41);
    EXPECT_EQ(codec::to_text(*v.find("selection")), R"({"count":41,"exclusion":["9"]})");
    const auto& e = *v.find("entry");
    EXPECT_TRUE(e.find("tag_ids")->as_array().empty());
    EXPECT_TRUE(e.find("description")->is_null());
    EXPECT_TRUE(e.find("link")->is_null());
    EXPECT_TRUE(e.find("parent_id")->is_null());
}

TEST(PageValues, FacetKeysAndTagCounts) {
    using core::query::FilterType;
    // A folder value that is a number gets the "~n" prefix and any other text "~s". A color stays
    // "~s" even when it is all digits, so the kind matters as well as the text.
    EXPECT_EQ(facet_key(FilterType::Folder, "12"), "~n12");
    EXPECT_EQ(facet_key(FilterType::Folder, "__uncategorized__"), "~s__uncategorized__");
    EXPECT_EQ(facet_key(FilterType::Color, "12"), "~s12");
    // Only "/tag/15" yields an id. The other three keys fall under 0, which leaves two entries in
    // the result.
    const std::map<std::string, std::uint64_t> facets{{"/tag/15", 4}, {"/tag/x", 2}, {"/ta", 7}, {"", 1}};
    auto counts = tag_counts_from_facets(facets);
    EXPECT_EQ(counts.at(15), 4u);
    EXPECT_TRUE(counts.count(0)) << "keys that are not ids, short ones too, count for 0";
    EXPECT_EQ(counts.size(), 2u);
    // The leading slash adds an empty first piece, which is why "/folder/12" counts three.
    EXPECT_EQ(split_slash("/folder/12").size(), 3u);
    EXPECT_EQ(split_slash("tag").size(), 1u);
    // The whole text must be a number that fits: a trailing letter, empty text and a 23-digit
    // value, past the 20 digits of the largest 64-bit number, are all refused.
    EXPECT_FALSE(parse_u64("12a"));
    EXPECT_FALSE(parse_u64(""));
    EXPECT_FALSE(parse_u64("99999999999999999999999"));
    EXPECT_EQ(filter_type_name(FilterType::FileType), "file_type");
    auto note = notify_error_change("boom");
    EXPECT_EQ(note.path, "/notifications");
    EXPECT_EQ(codec::to_text(note.value.normalized()), R"({"message":"boom","type":"error"})");
}

}  // namespace
}  // namespace vellora::uix::pages
