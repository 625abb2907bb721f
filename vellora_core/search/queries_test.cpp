// The fuzzy name and colour queries and their scorer over segments of real
// entry documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "libs/score/best_match.h"
#include "lumidex/lumidex.h"
#include "vellora_core/search/color_query.h"
#include "vellora_core/search/fuzzy_query.h"
#include "vellora_core/search/heap_scorer.h"
#include "vellora_core/search/subseq.h"
#include "vellora_core/search/test_segments.h"

namespace vellora::core::search {
namespace {

using test_segments::EntrySegments;
using test_segments::file;

struct Hit {
    std::int64_t id;
    float score;
};

// Runs the query and gives the ids with their scores in the order the search ranks them, so a
// position in the result is a rank. Field 0 of each stored document holds the entry id. The limit
// of 100 lies far above the handful of entries each test writes, so no match is cut off. A failed
// search marks the test as failed and gives an empty list.
std::vector<Hit> hits(const lumidex::Searcher& s, const lumidex::SearchQuery& q) {
    auto top = s.search(q, lumidex::TopDocs::with_limit(100));
    EXPECT_TRUE(top.ok());
    std::vector<Hit> out;
    if (!top.ok()) return out;
    for (const auto& [score, address] : *top) {
        auto doc = s.doc(address);
        EXPECT_TRUE(doc.ok());
        out.push_back({*doc->get_first(0)->as_i64(), score});
    }
    return out;
}

std::vector<std::int64_t> ids_of(const std::vector<Hit>& h) {
    std::vector<std::int64_t> out;
    for (const auto& x : h) out.push_back(x.id);
    return out;
}

// For the tests that check which names match: their expected ids are written in ascending order,
// whatever the ranking.
std::vector<std::int64_t> sorted_ids(const std::vector<Hit>& h) {
    auto out = ids_of(h);
    std::sort(out.begin(), out.end());
    return out;
}

// The first pattern byte must open the term, the rest may lie apart: "lgo" fits "logo_final.png"
// as l, g, o with the first "o" skipped, while "dg" fails on "logoDesign" because the term opens
// with "l". Lower-case pattern bytes also take capitals, as "dg" on "Design" shows.
TEST(SubsequenceAutomatonTest, FirstByteFixedRestInOrder) {
    const struct {
        const char* pattern;
        const char* term;
        bool match;
    } cases[] = {
        {"ph", "Photo poster", true}, {"dg", "logoDesign", false}, {"dg", "Design", true},
        {"lgo", "logo_final.png", true}, {"lgo", "ogl", false},   {"", "anything", true},
        {"abc", "ab", false},
    };
    for (const auto& c : cases) {
        const SubsequenceAutomaton a(c.pattern);
        auto s = a.start();
        // Feeding stops at the end of the term or once can_match rules a match out; is_match is
        // then asked of the state reached. The empty pattern has to match there too.
        for (const char* p = c.term; *p && a.can_match(s); ++p) s = a.accept(s, static_cast<std::uint8_t>(*p));
        EXPECT_EQ(a.is_match(s), c.match) << c.pattern << " " << c.term;
    }
}

// Pushed as 7, 3, 5 and read back as 3, 5, 7, each score staying with its document. Advancing past
// the end stays at TERMINATED however often it is repeated.
TEST(HeapScorerTest, DocumentOrderAndCounts) {
    HeapScorer h;
    h.push(7, 1.0f);
    h.push(3, -2.0f);
    h.push(5, 4.0f);
    EXPECT_EQ(h.size_hint(), 3u);
    EXPECT_EQ(h.doc(), 3u);
    EXPECT_EQ(h.score(), -2.0f);
    EXPECT_EQ(h.advance(), 5u);
    EXPECT_EQ(h.advance(), 7u);
    EXPECT_EQ(h.advance(), lumidex::TERMINATED);
    EXPECT_EQ(h.advance(), lumidex::TERMINATED);

    HeapScorer c;
    for (lumidex::DocId d : {4u, 1u, 2u}) c.push(d, 1.0f);
    auto alive = lumidex::bitpacker::BitSet::with_max_value_and_full(5);
    // Of the pushed 4, 1 and 2 only document 2 is taken out of the set, so two count. Counting
    // uses up the heap, which leaves the scorer at TERMINATED.
    alive.remove(2);
    auto set = std::move(lumidex::bitpacker::AliveBitSet::open(
                             lumidex::ownedbytes::OwnedBytes(lumidex::bitpacker::serialize_alive_bitset(alive))))
                   .value();
    EXPECT_EQ(c.count(set), 2u);
    EXPECT_EQ(c.doc(), lumidex::TERMINATED);
}

// With nothing pushed there is no current document to score, so score() throws instead of giving a
// number.
TEST(HeapScorerTest, ScoringAnEmptyHeapIsAProgrammingError) {
    HeapScorer h;
    EXPECT_THROW(h.score(), std::logic_error);
}

class NameQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        segs.write({{file(11, "logo_final.png"), file(12, "logo设计.ai"), file(13, "设计图.png")},
                    {file(14, "sunset_beach.jpg"), file(15, "Photo poster.psd"), file(16, "photo.psd"),
                     file(17, "拍照.png")}});
    }
    EntrySegments segs;
};

TEST_F(NameQueryTest, PatternsFindNamesFromTheirWordStarts) {
    const auto s = segs.searcher();
    const struct {
        const char* pattern;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"lgo", {11, 12}},
        {"sjt", {13}},         // through the pinyin of 设计图
        {"ph", {15, 16, 17}},  // 17 through its pinyin; 13's h and p lie apart
        {"beach", {14}},       // a word start after "_"
        {"xyz", {}},
        {"", {}},              // every term passes the filter, none scores
    };
    for (const auto& c : cases) {
        // The 1 is the number of the name field, the one the debug text shows as Field(1).
        const SubseqFuzzyQuery q(c.pattern, 1);
        EXPECT_EQ(sorted_ids(hits(s, q)), c.ids) << c.pattern;
        // Counting must agree with searching: for the empty pattern a count of filtered terms
        // would be above zero, though no name scores.
        auto n = q.count(s);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, c.ids.size()) << c.pattern;
    }
}

TEST_F(NameQueryTest, ScoresComeFromTheBestTermOfEachName) {
    const auto s = segs.searcher();
    const auto h = hits(s, SubseqFuzzyQuery("ph", 1));
    ASSERT_EQ(h.size(), 3u);
    // Each name scores with its best term alone; 'photo' keeps the typed case.
    const auto photo = score::fuzzy_best_match("ph", "photo.psd");
    ASSERT_TRUE(photo);
    EXPECT_EQ(h[0].id, 16);
    // The expected value comes from a single match against the whole name, so adding up the scores
    // of several terms of one name would fail here.
    EXPECT_EQ(h[0].score, static_cast<float>(photo->score));
    EXPECT_EQ(h[1].id, 15);
    EXPECT_EQ(h[1].score, 104.0f);
    EXPECT_EQ(h[2].id, 17);
    EXPECT_LT(h[2].score, h[1].score);
    EXPECT_EQ(SubseqFuzzyQuery("ph", 1).debug(), "SubseqFuzzyQuery { pattern: \"ph\", field: Field(1) }");
}

// Names whose ASCII form is indexed with them: a pattern fits the name or
// its ASCII form from a word start, never letters taken from both.
TEST(PinyinNameQueryTest, PatternsFitTheNameOrItsAsciiFormNotBoth) {
    EntrySegments segs;
    // 24 holds "level" unbroken, but after an "x" and so at no word start; 25 has its letters
    // spread out, but opens with "l". For "level" only the second of them counts.
    segs.write({{file(21, "naïve_logo.png"), file(22, "naïve_logo_banner.png"), file(23, "forest_naïve.png"),
                 file(24, "xlevel.png"), file(25, "lxexvxexl.png")},
                {file(26, "forest_naïve_logo_68.txt"), file(27, "level9_banner"), file(28, "设计_logo.png"),
                 file(29, "a设计.png"), file(30, "what?now.png")}});
    const auto s = segs.searcher();
    const struct {
        const char* pattern;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"level", {25, 27}},
        {"lgl", {}},                  // 'logo' once in the name, once in its ASCII form
        {"naive", {21, 22, 23, 26}},  // through the ASCII form, from its first word
        {"logopng", {21, 22, 28}},
        {"sjl", {28}},                // 'She Ji_logo.png'
        {"ash", {29}},                // 'aShe Ji.png', whose 'a' also begins the name
        {"wn", {30}},                 // a '?' of the name itself is one more separator
    };
    for (const auto& c : cases) {
        const SubseqFuzzyQuery q(c.pattern, 1);
        EXPECT_EQ(sorted_ids(hits(s, q)), c.ids) << c.pattern;
        auto n = q.count(s);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, c.ids.size()) << c.pattern;
    }
}

// A channel is cut into steps of 32 named by their lowest value in hex: 80 lies in "40" (64 to 95)
// and takes in the neighbours "20" and "60". The extremes 0 and 255 keep their own step alone.
TEST(ColorQueryTest, CellPatterns) {
    EXPECT_EQ(color_cells_pattern({80, 200, 255}), "(20|40|60)(a0|c0|e0)(e0)");
    EXPECT_EQ(color_cells_pattern({40, 40, 40}), "(00|20|40)(00|20|40)(00|20|40)");
    EXPECT_EQ(color_cells_pattern({0, 0, 0}), "(00)(00)(00)");
    EXPECT_EQ(color_cells_pattern({255, 255, 255}), "(e0)(e0)(e0)");
}

TEST(ColorQueryTest, CandidateScores) {
    // One colour in 32 bits: red in the top byte, then green, blue and, lowest, the share of the
    // picture.
    auto packed = [](unsigned r, unsigned g, unsigned b, unsigned share) {
        return std::uint64_t{(r << 24) | (g << 16) | (b << 8) | share};
    };
    // An exact colour scores its share, 255 or 0. Black, 40 away in every channel, scores nothing
    // even at full share.
    EXPECT_EQ(color_best_candidate({10, 20, 30}, {packed(10, 20, 30, 255)}), 255.0);
    EXPECT_EQ(color_best_candidate({10, 20, 30}, {packed(10, 20, 30, 0)}), 0.0);
    EXPECT_EQ(color_best_candidate({40, 40, 40}, {packed(0, 0, 0, 255)}), 0.0);
    // The best single colour, not the sum.
    const double one = color_best_candidate({100, 100, 100}, {packed(110, 100, 100, 200)});
    const double two = color_best_candidate({100, 100, 100}, {packed(110, 100, 100, 200), packed(100, 100, 100, 100)});
    EXPECT_EQ(two, std::max(one, 100.0));
    // Needed for the check above to tell: the near colour must beat the exact one's 100, so that
    // the maximum is the first score and a sum would differ.
    EXPECT_GT(one, 100.0);
}

// Black lies in the "00" steps, which the pattern for 40, 40, 40 takes in, yet its stored colour
// is too far off: 21 must drop out. So must 24, whose share is 0, and 25, which has no palette.
TEST(ColorQueryTest, StoredColoursDecideOverTheCells) {
    auto with_palette = [](std::int64_t id, const char* palette) {
        db::Entry e = file(id, "c" + std::to_string(id) + ".png");
        e.metadata.json = std::string(R"({"color_palette":")") + palette + "\"}";
        return e;
    };
    const auto black = std::to_string((0u << 24) | 255u);
    const auto grey = std::to_string((40u << 24) | (40u << 16) | (40u << 8) | 255u);
    const auto near = std::to_string((50u << 24) | (45u << 16) | (40u << 8) | 128u);
    const auto zero = std::to_string((40u << 24) | (40u << 16) | (40u << 8) | 0u);
    EntrySegments segs;
    segs.write({{with_palette(21, black.c_str()), with_palette(22, grey.c_str()), with_palette(23, near.c_str()),
                 with_palette(24, zero.c_str()), with_palette(25, "")}});
    const auto s = segs.searcher();
    const ColorPaletteQuery q({40, 40, 40}, 3, kStoredColorField);
    const auto h = hits(s, q);
    // The ids are compared unsorted: the exact grey at share 255 ranks before the near one at
    // share 128.
    ASSERT_EQ(ids_of(h), (std::vector<std::int64_t>{22, 23}));
    EXPECT_EQ(h[0].score, 255.0f);
    auto n = q.count(s);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
}

}  // namespace
}  // namespace vellora::core::search
