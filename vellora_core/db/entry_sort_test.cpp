/*
 * Tests order_entries and entry_area on small lists built by hand. Each list gets known ids, and
 * ids() reduces a sorted list to them so that a whole order fits in one expectation. Where several
 * entries share a key, the checks accept them in either order or look only at the ends of the
 * list.
 */
#include "vellora_core/db/entry_sort.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vellora::core::db::sort {
namespace {

using namespace std::chrono;

Entry named(std::int64_t id, std::string name) {
    Entry e = Entry::make_new();
    e.id = id;
    e.name = std::move(name);
    return e;
}

std::vector<std::int64_t> ids(const std::vector<Entry>& v) {
    std::vector<std::int64_t> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
}

TEST(OrderEntries, NoKeyKeepsOrMirrorsTheFetchedOrder) {
    std::vector<Entry> none;
    // An empty list with both a key and Desc sends an empty range through the sort and the
    // reversal.
    order_entries(none, SortBy::Name, SortOrder::Desc);
    EXPECT_TRUE(none.empty());
    std::vector<Entry> v{named(3, "c"), named(1, "a"), named(2, "b")};
    order_entries(v, std::nullopt, SortOrder::Asc);
    EXPECT_EQ(ids(v), (std::vector<std::int64_t>{3, 1, 2}));
    order_entries(v, std::nullopt, std::nullopt);
    EXPECT_EQ(ids(v), (std::vector<std::int64_t>{3, 1, 2}));
    // The two calls before left {3, 1, 2} in place, so the mirror is {2, 1, 3}; no sorting by id
    // or name is involved.
    order_entries(v, std::nullopt, SortOrder::Desc);
    EXPECT_EQ(ids(v), (std::vector<std::int64_t>{2, 1, 3}));
    order_entries(v, SortBy::Id, std::nullopt);
    EXPECT_EQ(ids(v), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(OrderEntries, NamesRatingsAreasAndTimes) {
    // Digit runs compare as numbers, so img2 comes before img10. The last two names are expected
    // in an order that differs from their UTF-8 bytes, where é would come first.
    std::vector<Entry> names{named(1, "img10.png"), named(2, "中.png"), named(3, "img2.png"), named(4, "abc.txt"),
                             named(5, "abc"), named(6, "é.png")};
    order_entries(names, SortBy::Name, SortOrder::Asc);
    EXPECT_EQ(ids(names), (std::vector<std::int64_t>{5, 4, 3, 1, 2, 6}));

    std::vector<Entry> rated{named(1, "a"), named(2, "b"), named(3, "c"), named(4, "d")};
    // Entry 2 gets no rating and must still come before entry 3, which is rated 0: absent is not
    // the same as zero.
    rated[0].rating = 2;
    rated[2].rating = 0;
    rated[3].rating = 1;
    order_entries(rated, SortBy::Rating, SortOrder::Asc);
    EXPECT_EQ(ids(rated), (std::vector<std::int64_t>{2, 3, 4, 1}));
    order_entries(rated, SortBy::Rating, SortOrder::Desc);
    EXPECT_EQ(ids(rated), (std::vector<std::int64_t>{1, 4, 3, 2}));

    // A fraction, a string and a number beyond 32 bits each count as 0, which makes the product 0.
    // The width of -3 is in range, and -3 times 10 becomes 2^64 - 30 as unsigned.
    struct Area {
        const char* json;
        std::uint64_t area;
    } areas[] = {
        {R"({"image_height":400,"image_width":100})", 40000},
        {R"({"image_height":200,"image_width":200})", 40000},
        {R"({"image_height":10,"image_width":1920.0})", 0},
        {R"({"image_height":10,"image_width":"1920"})", 0},
        {R"({"image_height":10,"image_width":4294967296})", 0},
        {R"({"image_height":10})", 0},
        {R"({"image_height":10,"image_width":-3})", static_cast<std::uint64_t>(-30)},
        {"", 0},
    };
    std::vector<Entry> sized;
    for (const auto& a : areas) {
        // Ids follow the table rows from 1, so the row with the negative width is id 7.
        Entry e = named(static_cast<std::int64_t>(sized.size() + 1), "x");
        e.metadata.json = a.json;
        EXPECT_EQ(entry_area(e), a.area) << a.json;
        sized.push_back(e);
    }
    order_entries(sized, SortBy::Dimensions, SortOrder::Asc);
    EXPECT_EQ(entry_area(sized.front()), 0u);
    EXPECT_EQ(sized.back().id, 7);  // a negative product after every other area

    std::vector<Entry> made{named(1, "a"), named(2, "b"), named(3, "c"), named(4, "d")};
    made[0].metadata.json = R"({"creation":"2023-05-01T10:00:00+08:00"})";  // 02:00 UTC
    // This text has no offset. Read as UTC it is an hour earlier than entry 1, although its
    // written hour is nine less.
    made[1].metadata.json = R"({"creation":"2023-05-01 01:00:00.5"})";
    made[2].metadata.json = R"({"creation":"yesterday"})";
    order_entries(made, SortBy::Creation, SortOrder::Asc);
    EXPECT_TRUE(made[0].id == 3 || made[0].id == 4);  // no value: first, in any order
    EXPECT_TRUE(made[1].id == 3 || made[1].id == 4);
    EXPECT_EQ(made[2].id, 2);
    EXPECT_EQ(made[3].id, 1);
    order_entries(made, SortBy::Creation, SortOrder::Desc);
    EXPECT_EQ(made[0].id, 1);

    std::vector<Entry> updated{named(1, "a"), named(2, "b"), named(3, "c")};
    const auto t0 = sys_days{year{2024} / 1 / 1};
    updated[0].updated_at = t0 + seconds{5};
    // One nanosecond apart: rounding the times to milliseconds would make entries 1 and 2 tie and
    // leave their order open.
    updated[1].updated_at = t0 + seconds{5} + nanoseconds{1};
    updated[2].updated_at = t0;
    auto deleted = updated;
    order_entries(updated, SortBy::UpdatedAt, SortOrder::Asc);
    order_entries(deleted, SortBy::DeletedAt, SortOrder::Asc);
    EXPECT_EQ(ids(updated), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(ids(deleted), ids(updated));
}

}  // namespace
}  // namespace vellora::core::db::sort
