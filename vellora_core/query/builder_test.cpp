// The text rules of the builder and the Query model.
#include <gtest/gtest.h>

#include "vellora_core/query/builder.h"
#include "vellora_core/query/model.h"

namespace vellora::core::query {
namespace {

// Both names hold a backquote, so the doubling is tested in the table part and in the column part.
constexpr Column kOdd{"we`ird", "co`l", SqlType::BigInt};
constexpr Column kA{"t", "a", SqlType::BigInt};
constexpr Column kB{"t", "b", SqlType::Text};

TEST(Builder, TextRules) {
    EXPECT_EQ(quote_ident("we`ird"), "`we``ird`");
    EXPECT_EQ(kOdd.qualified(), "`we``ird`.`co``l`");

    // Empty lists bind nothing; an n-element list binds n values in order.
    EXPECT_EQ(filter::in(kA, {}).text, "1=0");
    EXPECT_EQ(filter::not_in(kA, {}).text, "1=1");
    EXPECT_TRUE(filter::in(kA, {}).binds.empty());
    // The values are out of order on purpose: sorting them on the way to the binds would make the
    // comparison below fail.
    auto in3 = filter::in(kA, {std::int64_t{3}, std::int64_t{1}, std::int64_t{2}});
    EXPECT_EQ(in3.text, "`t`.`a` IN (?, ?, ?)");
    // Bind equality covers the type as well, so this also shows that the list took BigInt from kA.
    EXPECT_EQ(in3.binds, (std::vector<Bind>{bigint_bind(3), bigint_bind(1), bigint_bind(2)}));

    // Filters added in another order give another text and bind order.
    SelectSpec s1{"t", {kA}, {}, {}, 1};
    s1.where.add(filter::eq(kA, std::int64_t{1})).add(filter::eq(kB, std::string("x")));
    SelectSpec s2{"t", {kA}, {}, {}, 1};
    s2.where.add(filter::eq(kB, std::string("x"))).add(filter::eq(kA, std::int64_t{1}));
    auto a = select(s1).value(), b = select(s2).value();
    EXPECT_EQ(a.text, "SELECT `t`.`a` FROM `t` WHERE `t`.`a` = ? AND `t`.`b` = ? LIMIT ?");
    EXPECT_NE(a.text, b.text);
    EXPECT_EQ(a.binds.back(), bigint_bind(1));  // a single-row read binds 1 for LIMIT
    EXPECT_NE(a.binds, b.binds);
    EXPECT_TRUE(a.cacheable);
    // The statement in a was built before this and keeps its own text. One list element is enough
    // to turn caching off.
    s1.where.add(filter::in(kA, {std::int64_t{1}}));
    EXPECT_FALSE(select(s1).value().cacheable);
}

TEST(Builder, ChangeAndValueSets) {
    Condition by_a;
    by_a.add(filter::eq(kA, std::int64_t{9}));
    // The only assignment is absent, so update fails with NoChanges even though the condition is
    // filled.
    auto none = update("t", {Assign::set_opt(kB, std::nullopt)}, by_a);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "There are no changes to save. This query cannot be built");

    auto one = update("t", {Assign::set_opt(kA, std::nullopt), Assign::set_opt(kB, Value(std::string("v")))}, by_a);
    EXPECT_EQ(one.value().text, "UPDATE `t` SET `b` = ? WHERE `t`.`a` = ?");

    auto inc = update("t", {Assign::increment(kA)}, by_a);
    EXPECT_EQ(inc.value().text, "UPDATE `t` SET `a` = (`t`.`a` + ?) WHERE `t`.`a` = ?");
    // SET is written before WHERE, so the increment's 1 comes ahead of the 9 from by_a.
    EXPECT_EQ(inc.value().binds.front(), int_bind(1));
    // The amount must travel as a bind; a literal 1 in the text would be found here.
    EXPECT_EQ(inc.value().text.find('1'), std::string::npos);

    EXPECT_EQ(insert("t", {Assign::set_opt(kA, std::nullopt)}).value().text, "INSERT INTO `t` DEFAULT VALUES");
    EXPECT_EQ(insert("t", {Assign::set_opt(kA, std::nullopt), Assign::set(kB, std::string("v"))}).value().text,
              "INSERT INTO `t` (`b`) VALUES (?)");
    EXPECT_EQ(delete_from("t", std::nullopt).value().text, "DELETE FROM `t`");
}

TEST(Builder, ListsBeyondTheVariableLimitAreRefused) {
    // One value over the limit. The spec has no LIMIT, so the bind count is exactly the list's
    // size, 32767.
    std::vector<Value> many(kMaxBinds + 1, Value(std::int64_t{1}));
    SelectSpec s{"t", {kA}, {}, {}, std::nullopt};
    s.where.add(filter::in(kA, many));
    auto r = select(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, QueryErrorKind::TooManyBinds);
    many.pop_back();
    // A fresh spec is needed, because adding to s would join the second list to the first. With
    // 32766 binds the statement sits exactly on the limit and passes.
    SelectSpec ok{"t", {kA}, {}, {}, std::nullopt};
    ok.where.add(filter::in(kA, many));
    EXPECT_TRUE(select(ok).ok());
    EXPECT_EQ(missing_column_message("name"), "Column `name` was not present in query");
}

TEST(QueryModel, DefaultsAndBuilderSteps) {
    Query q = Query::make();
    EXPECT_TRUE(q.filtering);
    EXPECT_EQ(q.collection, Collection::all());
    EXPECT_TRUE(q.filters.is_empty());
    EXPECT_FALSE(q.section || q.segment || q.cursor || q.page || q.sort_by || q.sort_order);
    EXPECT_EQ(q.limit, 20);
    EXPECT_FALSE(q.reverse || q.facet_counts || q.count);
    EXPECT_EQ(q.entry_type, EntryType::All);

    q.collection = Collection{Collection::Kind::Folder, 5, std::vector<std::int64_t>{5, 3, 1}};
    // in_folder replaces the whole collection, so the ids 5, 3, 1 of the earlier one must not
    // survive.
    EXPECT_EQ(Query::in_folder(q, 7).collection, Collection::folder(7));

    Query t = Query::with_tag(Query::make(), 42);
    EXPECT_EQ(*t.filters.get(FilterType::Tag), (Filters::List{Filter::should("42")}));
    // The same filter is already there from with_tag, so add_one reports false.
    EXPECT_FALSE(t.filters.add_one(FilterType::Tag, Filter::should("42")));
    Query m = Query::make();
    m.filters.add_one(FilterType::Tag, Filter::must("42"));
    m.filters.add_one(FilterType::Tag, Filter::must("7"));
    // The must filter for 42 gives way to a should filter, which goes to the end, while the filter
    // for 7 stays in place.
    m = Query::with_tag(m, 42);
    EXPECT_EQ(*m.filters.get(FilterType::Tag), (Filters::List{Filter::must("7"), Filter::should("42")}));
}

TEST(QueryModel, Filters) {
    // Matching is case-sensitive: "Tag" is unknown and falls back to Keyword just like "nothing".
    EXPECT_EQ(filter_type_from_str("Tag"), FilterType::Keyword);
    EXPECT_EQ(filter_type_from_str("nothing"), FilterType::Keyword);
    EXPECT_EQ(filter_type_from_str("file_type"), FilterType::FileType);
    EXPECT_EQ(Filter::with_occur(Filter::should("a"), 2), Filter::must_not("a"));
    // 9 is no known occur code, so the filter becomes should.
    EXPECT_EQ(Filter::with_occur(Filter::must("a"), 9), Filter::should("a"));

    Filters f;
    EXPECT_TRUE(f.map_insert(FilterType::Color, {}));
    // map_insert reports whether something changed: storing the same empty list a second time does
    // not, and a key with an empty list still counts as empty.
    EXPECT_FALSE(f.map_insert(FilterType::Color, {}));
    EXPECT_TRUE(f.is_empty());
    EXPECT_TRUE(f.map_insert(FilterType::Color, {Filter::should("a"), Filter::should("b")}));
    // The same two filters in another order count as a change, so list order is part of the value.
    EXPECT_TRUE(f.map_insert(FilterType::Color, {Filter::should("b"), Filter::should("a")}));

    Filters other;
    other.add_one(FilterType::Color, Filter::must("a"));
    EXPECT_FALSE(f.remove(other));  // differs in occur only
    EXPECT_EQ(f.remove_one(FilterType::Color, Filter::should("a")), Filter::should("a"));
    // The filter for "b" remains, so the key stays.
    EXPECT_TRUE(f.contains_key(FilterType::Color));

    Filters only_empty;
    only_empty.map_insert(FilterType::Shape, {});
    // clear goes by keys, not filters: a key with an empty list is something to clear, although
    // is_empty ignores such a key.
    EXPECT_TRUE(only_empty.clear());
    EXPECT_FALSE(only_empty.clear());
}

TEST(QueryModel, TimeRanges) {
    using namespace std::chrono;
    const auto at = [](int y, unsigned m, unsigned d) { return UtcDateTime{sys_days{year{y} / month{m} / day{d}}}; };
    // December 2023 at UTC+8: local midnights 2023-12-01 and 2024-01-01, in UTC.
    auto r = Section{2023, 12, 0}.to_range(8 * 3600);
    // The offset is in seconds and is subtracted: 8 * 3600 puts local midnight at 16:00 UTC on the
    // day before.
    EXPECT_EQ(r.first, at(2023, 12, 1) - hours{8});
    // The end is the first instant of the next month, so December has to roll over into the next
    // year.
    EXPECT_EQ(r.second, at(2024, 1, 1) - hours{8});
    auto jan = Section{2024, 1, 0}.to_range(0);
    EXPECT_EQ(jan.second, at(2024, 2, 1));

    Segment seg;
    seg.first = local_time<nanoseconds>{(local_days{year{2024} / 3 / 1} + hours{10}).time_since_epoch() + nanoseconds{5}};
    seg.end = local_time<nanoseconds>{(local_days{year{2024} / 3 / 2}).time_since_epoch()};
    auto u = seg.to_utc_range(-3600);
    // An offset of -3600 means local time is an hour behind UTC, so 10:00 becomes 11:00. The 5
    // nanoseconds show that nothing is rounded.
    EXPECT_EQ(u.first, at(2024, 3, 1) + hours{11} + nanoseconds{5});
    EXPECT_EQ(u.second, at(2024, 3, 2) + hours{1});
}

}  // namespace
}  // namespace vellora::core::query
