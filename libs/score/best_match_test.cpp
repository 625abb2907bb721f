/*
 * Pins the scores, matched positions and refusals of fuzzy_best_match. The cases go from a small
 * table of worked scores to pairs that must not match, a match with a negative score and a pattern
 * forty thousand letters long. Success is read from the returned optional, so a low score is still
 * a match.
 */
#include "libs/score/best_match.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora::score {
namespace {

TEST(FuzzyBestMatchTest, WorkedScores) {
    const struct {
        const char* query;
        const char* target;
        std::int64_t score;
        std::vector<std::size_t> matched;
    } cases[] = {
        {"ab", "ab", 112, {0, 1}},
        {"ab", "axb", 84, {0, 2}},
        {"ab", "aXb", 156, {0, 2}},
        // P earns no same-case bonus for p.
        {"ph", "Photo poster", 104, {0, 1}},
    };
    for (const auto& c : cases) {
        auto m = fuzzy_best_match(c.query, c.target);
        // ASSERT rather than EXPECT, because the next lines dereference m.
        ASSERT_TRUE(m) << c.query << " " << c.target;
        EXPECT_EQ(m->score, c.score) << c.query << " " << c.target;
        EXPECT_EQ(m->matched, c.matched) << c.query << " " << c.target;
    }
}

TEST(FuzzyBestMatchTest, NoMatch) {
    EXPECT_FALSE(fuzzy_best_match("", "abc"));
    EXPECT_FALSE(fuzzy_best_match("abc", ""));
    EXPECT_FALSE(fuzzy_best_match("abd", "abc"));
    EXPECT_FALSE(fuzzy_best_match("ba", "ab"));
}

TEST(FuzzyBestMatchTest, LongGapsScoreBelowZeroAndStillMatch) {
    const std::string target = "a" + std::string(40, 'x') + "b";
    auto m = fuzzy_best_match("ab", target);
    ASSERT_TRUE(m);
    EXPECT_LT(m->score, 0);
}

TEST(FuzzyBestMatchTest, PatternsOfThousandsOfLettersNeedNoDeepStack) {
    // Forty thousand distinct letters: one match as deep as the pattern is long.
    std::string pattern;
    for (char32_t c = 0x20000; c < 0x20000 + 40000; ++c) {
        // Code points from 0x20000 up take four UTF-8 bytes, so the pattern is 160000 bytes long,
        // while the positions below count letters and end at 39999.
        pattern.push_back(static_cast<char>(0xF0 | (c >> 18)));
        pattern.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        pattern.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        pattern.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    auto m = fuzzy_best_match(pattern, pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->matched.size(), 40000u);
    EXPECT_EQ(m->matched.back(), 39999u);
    // Just the last letter is absent from the target, so a refusal is tested at full pattern
    // length too.
    EXPECT_FALSE(fuzzy_best_match(pattern + "b", pattern));
}

}  // namespace
}  // namespace vellora::score
