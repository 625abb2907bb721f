/*
 * Pins down how ids are written to JSON and read back, including the exact error texts. Single ids
 * run from a table through both the text reader and the Value reader, which must agree. The list
 * tests then cover which elements are dropped, which become 0, and when a whole list is refused,
 * and the last test adds null as "no list".
 */
#include "libs/codec/json_id.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"

namespace vellora::codec::json_id {
namespace {

TEST(JsonId, WritesDecimalStrings) {
    EXPECT_EQ(serialize(42), "\"42\"");
    EXPECT_EQ(serialize(-7), "\"-7\"");
    // Value("42") is a string value, so this also checks that the id is not stored as a number.
    EXPECT_EQ(to_value(42), Value("42"));
    EXPECT_EQ(serialize_vec({}), "[]");
    EXPECT_EQ(serialize_vec({1, -2, 3}), R"(["1","-2","3"])");
    const std::int64_t big = (std::int64_t{1} << 53) + 1;  // not exact in a double
    EXPECT_EQ(serialize(big), "\"9007199254740993\"");
    // The round trip would lose the last digit if the id passed through a double anywhere on the
    // way.
    EXPECT_EQ(*deserialize_text(serialize(big)), big);
}

TEST(JsonId, ReadsOneId) {
    struct Case {
        const char* json;
        std::int64_t id;
        const char* error;  // nullptr: reads `id`
    } cases[] = {
        {R"("12")", 12, nullptr},
        {"12", 12, nullptr},
        {R"("+12")", 12, nullptr},
        {R"("-5")", -5, nullptr},
        {R"("007")", 7, nullptr},
        {"-3", -3, nullptr},
        {R"("9223372036854775807")", INT64_MAX, nullptr},
        {R"("-9223372036854775808")", INT64_MIN, nullptr},
        {"null", 0, nullptr},
        {"true", 0, nullptr},
        {"false", 0, nullptr},
        {"1.5", 0, nullptr},
        {"42.0", 0, nullptr},
        {"1e3", 0, nullptr},
        {"[]", 0, nullptr},
        {"{}", 0, nullptr},
        {"9223372036854775808", 0, nullptr},
        {"18446744073709551615", 0, nullptr},
        {R"("12a")", 0, "invalid digit found in string"},
        {R"("4 2")", 0, "invalid digit found in string"},
        {R"("1.5")", 0, "invalid digit found in string"},
        {R"(" 1")", 0, "invalid digit found in string"},
        {R"("+")", 0, "invalid digit found in string"},
        {R"("-")", 0, "invalid digit found in string"},
        {R"("")", 0, "cannot parse integer from empty string"},
        {R"("999999999999999999")", 999999999999999999, nullptr},  // eighteen digits, the most read unchecked
        {R"("-999999999999999999")", -999999999999999999, nullptr},
        {R"("+999999999999999999")", 999999999999999999, nullptr},
        {R"("1000000000000000000")", 1000000000000000000, nullptr},  // nineteen
        {R"("-1000000000000000000")", -1000000000000000000, nullptr},
        {R"("0000000000000000000000042")", 42, nullptr},
        {R"("99999999999999999x")", 0, "invalid digit found in string"},
        {R"("9999999999999999999")", 0, "number too large to fit in target type"},
        {R"("9223372036854775808")", 0, "number too large to fit in target type"},
        {R"("-9223372036854775809")", 0, "number too small to fit in target type"},
    };
    for (const auto& c : cases) {
        auto from_text = deserialize_text(c.json);
        // The parse result is dereferenced unchecked, so each `json` in the table must be valid
        // JSON; the errors expected here come from the id parser, not from the JSON reader.
        auto from_value = deserialize(*parse(c.json));
        for (const auto* r : {&from_text, &from_value}) {
            // Where `error` is set, the `id` of the row is not looked at.
            if (c.error) {
                ASSERT_FALSE(r->ok()) << c.json;
                EXPECT_EQ(r->error().message(), c.error) << c.json;
            } else {
                ASSERT_TRUE(r->ok()) << c.json << ": " << r->error().message();
                EXPECT_EQ(**r, c.id) << c.json;
            }
        }
    }
}

TEST(JsonId, ReadsIdLists) {
    using V = std::vector<std::int64_t>;
    // "abc" is dropped without a trace, while null stays in the list as 0, so the result can be
    // shorter than the input but keeps its order.
    EXPECT_EQ(*deserialize_vec_text(R"(["3","abc",4,null])"), (V{3, 4, 0}));
    EXPECT_EQ(*deserialize_vec_text(R"(["12","x",13,null])"), (V{12, 13, 0}));
    EXPECT_EQ(*deserialize_vec_text("[]"), V{});
    // As single ids, {} and null would read as 0 and "1,2" would fail on its comma; a list reader
    // refuses all of them earlier, by type.
    for (const char* bad : {R"("1,2")", "{}", "null", "5"}) {
        auto r = deserialize_vec_text(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "Need an array") << bad;
    }
    // A non-empty list whose every element is dropped is not the empty list.
    auto all_dropped = deserialize_vec_text(R"(["","x"])");
    ASSERT_FALSE(all_dropped.ok());
    // Both elements fail with different texts; the one expected belongs to "", the first, and not
    // to "x".
    EXPECT_EQ(all_dropped.error().message(), "cannot parse integer from empty string");
}

TEST(JsonId, ReadsOptionalIdLists) {
    // The arrow goes through the Result to the optional inside it: reading succeeded, and there is
    // no list.
    EXPECT_FALSE(deserialize_opt_vec_text("null")->has_value());
    // The first star opens the Result, the second the optional. Quoted and bare integers may be
    // mixed in one list.
    EXPECT_EQ(**deserialize_opt_vec_text(R"(["1",2])"), (std::vector<std::int64_t>{1, 2}));
    // Only null stands for an absent list; an object is refused just as deserialize_vec refuses
    // it.
    auto r = deserialize_opt_vec_text(R"({"a":1})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Need an array");
}

}  // namespace
}  // namespace vellora::codec::json_id
