/*
 * Checks the carried dictionary line by line and then the segmentation that is built on it. Most
 * expected frequencies are looked up in the parsed dictionary instead of being written out, so
 * they follow the resource when it changes. The inputs for the limit and piece tests are sized
 * from the constants in the header, which puts the interesting character right at the boundary
 * whatever their values are.
 */
#include "vellora_core/search/segment_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace vellora::core::search {
namespace {

// Reading stops at the first entry that is not word, number and tag, so a malformed line would cut
// the map short; the form test guards against that. A word listed twice keeps its last frequency,
// as in the segmenter's own table.
std::map<std::string, std::uint64_t> dictionary() {
    std::map<std::string, std::uint64_t> out;
    // The braces are needed: with parentheses this would declare a function instead of a stream.
    std::istringstream in{std::string(segment_dictionary())};
    std::string word, tag;
    std::uint64_t f = 0;
    while (in >> word >> f >> tag) out[word] = f;
    return out;
}

TEST(SegmentDictionaryTest, HasTheFormTheSegmenterReads) {
    const std::string_view text = segment_dictionary();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // A closed list: a dictionary line with a new tag fails until the tag is added here.
    const std::set<std::string> tags = {"n", "v", "ns", "d", "m", "a", "vn", "nr", "t", "r", "i", "nt", "nz", "l",
                                        "j", "f", "s", "b", "c", "p", "q", "u", "e", "y", "o", "g", "h", "k", "x",
                                        "z", "an", "ad", "ag", "ng", "nrt", "vd", "vg", "dg", "tg", "mq", "rr",
                                        "zg", "rz", "uj", "ul", "ud", "ug", "uz", "uv", "df", "nrfg", "mg", "yg",
                                        "rg", "vq", "vi", "eng"};
    std::size_t lines = 0;
    std::map<std::string, int> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string_view::npos);
        const std::string line(text.substr(pos, end - pos));
        pos = end + 1;
        std::istringstream fields(line);
        std::string word, tag, rest;
        std::uint64_t f = 0;
        ASSERT_TRUE(fields >> word >> f >> tag) << line;
        EXPECT_FALSE(fields >> rest) << line;
        // Putting the line together again from its fields catches what the stream skips over, such
        // as doubled blanks, tabs or leading zeros in the number.
        EXPECT_EQ(line, word + " " + std::to_string(f) + " " + tag);
        EXPECT_TRUE(tags.count(tag)) << line;
        if (lines == 0) {
            // The only Latin entry comes first and is exempt from the length and range checks. The
            // expected frequency of "Design" below depends on its 1000.
            EXPECT_EQ(line, "design 1000 n");
        } else {
            const std::size_t chars = [&] {
                std::size_t n = 0;
                // Counts characters by skipping UTF-8 continuation bytes, which have the form
                // 10xxxxxx: "设计" has six bytes, four of them continuations, so two characters.
                for (unsigned char c : word) n += (c & 0xC0) != 0x80;
                return n;
            }();
            EXPECT_GE(chars, 2u) << line;
            EXPECT_LE(chars, 14u) << line;
            EXPECT_EQ(word.size(), chars * 3) << line;  // CJK ideographs only
            EXPECT_GE(f, 3u) << line;
            EXPECT_LE(f, 142747u) << line;
        }
        ++seen[line];
        ++lines;
    }
    // The three totals belong together: 5222 lines with 5221 distinct ones mean that exactly one
    // line is repeated, once. Any edit of the dictionary has to update them.
    EXPECT_EQ(lines, 5222u);
    int twice = 0;
    for (const auto& [line, n] : seen) twice += n == 2;
    EXPECT_EQ(twice, 1);
    EXPECT_EQ(seen.size(), 5221u);
}

TEST(SegmentWordsTest, DistinctWordsWithFrequencies) {
    const auto dict = dictionary();
    const auto words = segment_words("我们今天设计海报，我们今天设计 Design 2024 海报");
    std::vector<std::string> got;
    for (const auto& w : words) got.push_back(w.word);
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "我们");
    // Digits have no script of their own, so the number is cut out as a word but then dropped.
    EXPECT_EQ(std::count(got.begin(), got.end(), "2024"), 0);
    for (const auto& w : words) {
        if (w.word == "我们") {
            EXPECT_EQ(w.freq, dict.at("我们"));
        }
        if (w.word == "设计") {
            EXPECT_EQ(w.freq, dict.at("设计"));
        }
        // A Latin word takes the frequency of its lower-case form and keeps its case.
        if (w.word == "Design") {
            EXPECT_EQ(w.freq, 1000u);
        }
    }
    EXPECT_EQ(std::count(got.begin(), got.end(), "Design"), 1);
    EXPECT_TRUE(segment_words("").empty());
    EXPECT_TRUE(segment_words("123 456 ,.!").empty());
}

TEST(SegmentWordsTest, AWordOutsideTheDictionaryGetsTheProductOfItsParts) {
    const auto dict = dictionary();
    for (const auto& w : segment_words("设计海报")) {
        // The estimate is rounded down and then raised by one, so it cannot be zero however small
        // the product is.
        EXPECT_GE(w.freq, 1u) << w.word;
        if (dict.count(w.word)) {
            EXPECT_GE(w.freq, dict.at(w.word)) << w.word;
        }
    }
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    // The returned vector lives as long as the loop, so its words can be moved out instead of
    // copied.
    for (auto& w : segment_words(text)) out.push_back(std::move(w.word));
    return out;
}

// What lies past the limit is not read, and a character the limit splits is
// left out whole rather than read as a bad byte.
TEST(SegmentWordsTest, ALongTextIsReadUpToTheLimit) {
    const std::size_t limit = kSegmentTextLimit;
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // The blanks set how many bytes remain before the limit: five hold all of "zebra", three hold
    // "zeb", and none hold nothing. "设" takes three bytes, so with two left it is dropped whole,
    // and with three it is read.
    const std::vector<Case> cases{
        {std::string(limit - 5, ' ') + "zebra", {"zebra"}},
        {std::string(limit, ' ') + "zebra", {}},
        {std::string(limit - 3, ' ') + "zebra", {"zeb"}},
        {std::string(limit - 2, ' ') + "设", {}},
        {std::string(limit - 3, ' ') + "设", {"设"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text.size();
}

// The segmenter gets pieces of bounded size, cut after a blank where there is
// one: a word across a piece's end is kept whole, and a text without breaks
// gives words no longer than a piece.
TEST(SegmentWordsTest, PiecesKeepWordsWholeAndBoundTheRuns) {
    const std::size_t piece = kSegmentPieceBytes;
    // With 4096-byte pieces, the first would end after "zeb". It is cut back to just after the
    // last blank, at 4093, so "zebras" starts the next piece whole.
    EXPECT_EQ(words_of(std::string(piece - 3, ' ') + "zebras ok"), (std::vector<std::string>{"zebras", "ok"}));
    EXPECT_EQ(words_of(std::string(piece - 3, 'x') + " zebras"),
              (std::vector<std::string>{std::string(piece - 3, 'x'), "zebras"}));
    // Of this mebibyte only the first 64 KiB are read, as 16 pieces of 4096 bytes. With no blank
    // to cut at, each piece ends at its size, which bounds the length of a word.
    const auto run = segment_words(std::string(1 << 20, 'a'));
    ASSERT_FALSE(run.empty());
    for (const auto& w : run) EXPECT_LE(w.word.size(), piece);
}

}  // namespace
}  // namespace vellora::core::search
