#include "libs/score/fuzzy.h"

#include <gtest/gtest.h>

namespace vellora::score {
namespace {

struct FuzzyCase {
    const char* text;
    const char* pattern;
    std::optional<std::int64_t> score;
    std::vector<std::size_t> positions;
};

TEST(FuzzyMatch, WorkedValuesAndEdges) {
    const FuzzyCase cases[] = {
        {"ab", "ab", 8, {0, 1}},
        {"FooBar", "fb", 10, {0, 3}},
        {"FooBar", "FB", 32, {0, 3}},
        {"FooBar", "o", -7, {1}},
        {"ab", "abc", std::nullopt, {}},
        {"abc", "x", std::nullopt, {}},
        {"abc", "", 0, {}},
        // Leading penalty floors at -18 from index 3 on.
        {"xxxxa", "a", -19, {4}},
        {"xxxa", "a", -19, {3}},
        // A separator and camel case both give one word-start bonus.
        {"x_B", "b", 7 - 12, {2}},
        // Folding is ASCII only: a non-ASCII capital does not match its small letter.
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9", -1 - 12, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        auto m = fuzzy_match(c.text, c.pattern);
        ASSERT_EQ(m.has_value(), c.score.has_value());
        if (!m) continue;
        EXPECT_EQ(m->score, *c.score);
        EXPECT_EQ(m->positions, c.positions);
    }
}

TEST(FuzzyMatch, UpperCaseAboveAsciiFromUnicode) {
    // "É" is upper case by its Unicode property: an exact hit at a word start.
    auto m = fuzzy_match("\xC3\x89t\xC3\xA9", "\xC3\x89");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->score, 18);
    EXPECT_EQ(m->positions, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace vellora::score
