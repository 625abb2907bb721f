// Collectors over segments written to a folder: top hits with offsets and
// ties, counts under deletes, facet counts, several collectors in one pass;
// the scoring loops' thresholds, the all-documents query, bit-set doc sets
// and the query parser's error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/query_parser_error.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

using ColHits = std::vector<std::pair<DocId, Score>>;

// Scripted matches per segment: what a query of the library search's own
// kind would hand to the collectors.
class ColScriptScorer final : public Scorer {
public:
    // Index 0 is current as soon as the scorer is built, so doc() gives the first hit before any
    // advance().
    explicit ColScriptScorer(ColHits h) : hits_(std::move(h)) {}
    // The index stops at hits_.size(), so calls past the end keep answering TERMINATED.
    DocId advance() override {
        if (i_ < hits_.size()) ++i_;
        return doc();
    }
    DocId doc() const override { return i_ < hits_.size() ? hits_[i_].first : TERMINATED; }
    uint32_t size_hint() const override { return static_cast<uint32_t>(hits_.size()); }
    // Reads the current pair without a bounds check: valid while doc() is not TERMINATED.
    Score score() override { return hits_[i_].second; }

private:
    ColHits hits_;
    size_t i_ = 0;
};

// Hands each segment its scripted hits. It overrides scorer() and explain() alone, so the pruning
// loop tested on it further down is the one inherited from Weight.
class ColScriptWeight final : public Weight {
public:
    explicit ColScriptWeight(std::map<SegmentId, ColHits> h) : hits_(std::move(h)) {}
    // A segment without a script gets an empty scorer, which stands at TERMINATED from the start.
    // The boost is ignored, so the scripted scores reach the collectors unchanged.
    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score) const override {
        auto it = hits_.find(reader.segment_id());
        return BoxedScorer(std::make_unique<ColScriptScorer>(it == hits_.end() ? ColHits{} : it->second));
    }
    // The script holds nothing to explain, so even a scripted document gets the no-match error.
    LumidexResult<Explanation> explain(const SegmentReader&, DocId doc) const override {
        return vellora::err(does_not_match(doc));
    }

private:
    std::map<SegmentId, ColHits> hits_;
};

class ColScriptQuery final : public SearchQuery {
public:
    explicit ColScriptQuery(std::map<SegmentId, ColHits> h) : hits_(std::move(h)) {}
    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<ColScriptQuery>(*this); }
    std::string debug() const override { return "ColScriptQuery"; }
    // The weight receives its own copy of the map and so does not depend on the query living on.
    LumidexResult<BoxedWeight> weight(const ScoringMode&) const override {
        return BoxedWeight(std::make_unique<ColScriptWeight>(hits_));
    }

private:
    std::map<SegmentId, ColHits> hits_;
};

// All n documents share one title and differ by the number 0 to n - 1, so a term query on that
// title matches the whole segment.
std::vector<Doc> col_docs(int n, const std::string& title = "x") {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) docs.push_back({title, i});
    return docs;
}

TEST(CollectorTest, TopDocsOffsetsTiesAndBounds) {
    const size_t kHuge = std::numeric_limits<size_t>::max();
    // The segment ordinals in want count the case's own segments list; they are translated to
    // searcher ordinals before the comparison.
    struct Case {
        const char* name;
        std::vector<ColHits> segments;
        size_t limit, offset;
        std::vector<ScoredAddress> want;
    };
    // In the first case the order is doc 1 (3.0), 5 (2.0), 9 (2.0), 12 (1.0): offset 1 drops doc 1
    // and limit 2 keeps 5 and 9. In the last two cases limit + offset does not fit in size_t: 2 +
    // (kHuge - 1) and kHuge + 1 both wrap to 0. A buffer sized by the plain sum would lose the hit
    // expected from the largest limit.
    const Case cases[] = {
        {"offset skips the best", {{{1, 3.0f}, {5, 2.0f}, {9, 2.0f}, {12, 1.0f}}}, 2, 1,
         {{2.0f, {0, 5}}, {2.0f, {0, 9}}}},
        {"ties across segments: the lower ordinal", {{{3, 2.0f}}, {{1, 2.0f}}}, 1, 0, {{2.0f, {0, 3}}}},
        {"an equal score never replaces the worst kept", {{{0, 3.0f}, {1, 2.0f}}, {{0, 2.0f}}}, 2, 0,
         {{3.0f, {0, 0}}, {2.0f, {0, 1}}}},
        {"ties within a segment: the lower doc", {{{7, 1.0f}, {8, 1.0f}, {9, 1.0f}}}, 2, 0,
         {{1.0f, {0, 7}}, {1.0f, {0, 8}}}},
        {"fewer hits than the limit", {{{2, 1.0f}, {4, 5.0f}}}, 3, 0, {{5.0f, {0, 4}}, {1.0f, {0, 2}}}},
        {"offset past the hits", {{{1, 3.0f}, {5, 2.0f}, {9, 2.0f}, {12, 1.0f}}}, 2, 5, {}},
        {"limit + offset past the largest size", {{{1, 3.0f}, {5, 2.0f}}}, 2, kHuge - 1, {}},
        {"largest limit", {{{1, 3.0f}, {5, 2.0f}}}, kHuge, 1, {{2.0f, {0, 5}}}},
    };
    // Two segments for every case; a case's scripted segments come first.
    Folder f;
    // Thirteen documents give ids 0 to 12, enough for the highest scripted doc, 12.
    auto written = f.write({col_docs(13), col_docs(13)});
    auto searcher = std::move(f.searcher()).value();
    // The searcher keeps the meta order: map ordinals back to what was written.
    std::map<SegmentId, SegmentOrdinal> ord_of;
    for (SegmentOrdinal o = 0; o < searcher.segment_readers().size(); ++o) ord_of[searcher.segment_reader(o).segment_id()] = o;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<SegmentId, ColHits> hits;
        // Scripts are keyed by segment id, not by position, so they follow a segment to whatever
        // ordinal the searcher gives it.
        for (size_t i = 0; i < c.segments.size(); ++i) hits[written[i].id()] = c.segments[i];
        auto top = std::move(searcher.search(ColScriptQuery(hits), TopDocs::with_limit(c.limit).and_offset(c.offset))).value();
        std::vector<ScoredAddress> want = c.want;
        for (auto& w : want) w.second.segment_ord = ord_of[written[w.second.segment_ord].id()];
        EXPECT_EQ(top, want);
    }
    // A limit of zero is refused when the collector is built, by an exception and not by an error
    // result.
    EXPECT_THROW(TopDocs::with_limit(0), std::logic_error);
}

// The segments keep 4 of 4, 0 of 3 and 6 of 9 documents, so each way of counting must arrive at
// 10. The fully deleted middle segment checks that an empty one adds nothing and does not end the
// pass.
TEST(CollectorTest, CountsSkipDeletedDocuments) {
    Folder f;
    auto segs = f.write({col_docs(4), col_docs(3), col_docs(9)});
    // Starts from a full set, clears the dead ids, then serializes and reopens it, so the readers
    // get the set in its stored form. max_doc must equal the segment's document count.
    auto alive_of = [](uint32_t max_doc, std::vector<uint32_t> dead) {
        auto b = bitpacker::BitSet::with_max_value_and_full(max_doc);
        for (auto d : dead) b.remove(d);
        return std::move(bitpacker::AliveBitSet::open(OwnedBytes(bitpacker::serialize_alive_bitset(b)))).value();
    };
    std::vector<SegmentReader> readers;
    readers.push_back(std::move(SegmentReader::open(segs[0])).value());
    readers.push_back(std::move(SegmentReader::open_with_custom_alive_set(segs[1], alive_of(3, {0, 1, 2}))).value());
    readers.push_back(std::move(SegmentReader::open_with_custom_alive_set(segs[2], alive_of(9, {2, 5, 8}))).value());
    auto searcher = std::move(f.searcher(std::move(readers))).value();
    EXPECT_EQ(*searcher.search(AllQuery(), Count{}), 10u);
    EXPECT_EQ(*AllQuery().count(searcher), 10u);
    // A term query finds its documents through postings that still list the deleted ones, so this
    // checks the filter on another path than AllQuery. The limit of 100 exceeds all 16 documents,
    // so it cannot hide a surplus hit.
    TermQuery x(title_term("x"), IndexRecordOption::WithFreqs);
    EXPECT_EQ(*searcher.search(x, Count{}), 10u);
    EXPECT_EQ(std::move(searcher.search(x, TopDocs::with_limit(100))).value().size(), 10u);
    // The all-documents scorer itself still walks deleted ids.
    auto w = std::move(AllQuery().weight(ScoringMode::disabled_from_searcher(searcher))).value();
    // Segment 2 has 3 of its 9 documents deleted, yet the scorer walks 9. Whoever drives a scorer
    // directly has to apply the alive set itself.
    EXPECT_EQ(std::move(w->scorer(searcher.segment_reader(2), 1.0f)).value()->count_including_deleted(), 9u);
}

TEST(CollectorTest, FacetCountsOfChildren) {
    Folder f;
    // Expected under /tag: child 1 has the documents numbered 0, 1 and 5 (the last through
    // /tag/1/z), child 2 has 0 and 4, child 3 has 3. That document carries two facets below /tag/3
    // but counts once, since the unit is the document and not the facet value.
    f.write({{{"x", 0, {"/tag/1", "/tag/2"}}, {"x", 1, {"/tag/1"}}, {"x", 2, {"/folder/7"}}},
             {{"x", 3, {"/tag/3/a", "/tag/3/b"}}, {"x", 4, {"/tag/2", "/folder/7"}}, {"y", 5, {"/tag/1/z"}}}});
    auto searcher = std::move(f.searcher()).value();
    auto tag = Facet::from_text("/tag").value();
    auto collector = FacetCollector::for_field("tags");
    collector.add_facet(tag);
    // Adding the same facet again is accepted and must not double the counts.
    collector.add_facet(tag);
    auto counts = std::move(searcher.search(AllQuery(), collector)).value();
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& [facet, n] : counts.get(tag)) got.emplace_back(facet.to_path_text(), n);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"/tag/1", 3}, {"/tag/2", 2}, {"/tag/3", 1}}));
    // Documents 2 and 4 lie under /folder, but that facet was not added, so the result is empty
    // and not an error.
    EXPECT_TRUE(counts.get(Facet::from_text("/folder").value()).empty());

    // Only the hits count; two chosen facets.
    collector.add_facet(Facet::from_text("/folder").value());
    // The collector is extended and used again after a search, so a search must leave it as it
    // was. The one "y" document has /tag/1/z and nothing below /folder; a chosen facet without
    // hits yields no entry instead of a zero.
    auto xs = std::move(searcher.search(TermQuery(title_term("y"), IndexRecordOption::Basic), collector)).value();
    got.clear();
    for (const auto& [facet, n] : xs.counts()) got.emplace_back(facet.to_path_text(), n);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"/tag/1", 1}}));

    auto c2 = FacetCollector::for_field("tags");
    c2.add_facet(tag);
    // Chosen facets may not nest: /tag/1 lies below /tag, which is already in. A
    // default-constructed facet is refused too.
    EXPECT_THROW(c2.add_facet(Facet::from_text("/tag/1").value()), std::logic_error);
    EXPECT_THROW(c2.add_facet(Facet()), std::logic_error);
    // A field of the wrong type shows up when the search runs, as an error result, whereas the
    // misuse above throws.
    auto wrong = searcher.search(AllQuery(), FacetCollector::for_field("title"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), LumidexError::Kind::SchemaError);
}

TEST(CollectorTest, MultiCollectorHandsOutEachFruit) {
    Folder f;
    f.write({three_docs()});
    auto searcher = std::move(f.searcher()).value();
    // add_collector returns a typed handle for each child; the single fruit of the search is later
    // taken apart through these handles.
    MultiCollector multi;
    auto top = multi.add_collector(TopDocs::with_limit(1));
    auto count = multi.add_collector(Count{});
    // One child that needs scores is enough to make the whole pass compute them; with Count alone,
    // as at the end of this test, they can be left out.
    EXPECT_TRUE(multi.requires_scoring());
    auto fruit = std::move(searcher.search(TermQuery(title_term("a"), IndexRecordOption::WithFreqs), multi)).value();
    // Fruits can be taken in another order than the collectors were added: count came second and
    // is extracted first.
    EXPECT_EQ(count.extract(fruit), 2u);
    auto hits = top.extract(fruit);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].second, (DocAddress{0, 1}));
    // Extracting takes the child's fruit out, so a second call on the same handle throws.
    EXPECT_THROW(count.extract(fruit), std::logic_error);
    MultiCollector counts_only;
    (void)counts_only.add_collector(Count{});
    EXPECT_FALSE(counts_only.requires_scoring());
}

// The threshold is strict: a score equal to it is not passed on. The callback returns the
// threshold to use from then on.
TEST(CollectorTest, PruningPassesOnlyScoresAboveTheThreshold) {
    Folder f;
    auto segs = f.write({col_docs(3)});
    auto reader = std::move(SegmentReader::open(segs[0])).value();
    ColScriptWeight w({{segs[0].id(), {{0, 0.5f}, {1, 1.0f}, {2, 1.5f}}}});
    std::vector<DocId> seen;
    // Of the scores 0.5, 1.0 and 1.5 against the threshold 1.0, doc 2 alone gets through; doc 1
    // ties and is left out.
    ASSERT_TRUE(w.for_each_pruning(1.0f, reader, [&](DocId d, Score s) { seen.push_back(d); return s; }).ok());
    EXPECT_EQ(seen, (std::vector<DocId>{2}));

    // The term weight's block-skipping walk, on the three documents.
    Folder g;
    g.write({three_docs()});
    auto searcher = std::move(g.searcher()).value();
    auto a = std::move(TermQuery(title_term("a"), IndexRecordOption::WithFreqs)
                           .specialized_weight(ScoringMode::enabled_from_searcher(searcher)))
                 .value();
    // A new term scorer already stands on its first match, doc 0, so its score can be read at
    // once. Used as the threshold, it shuts out doc 0 itself and leaves the higher-scoring doc 1.
    auto d0 = std::move(a.term_scorer(searcher.segment_reader(0), 1.0f)).value()->score();
    seen.clear();
    ASSERT_TRUE(a.for_each_pruning(d0, searcher.segment_reader(0), [&](DocId d, Score s) { seen.push_back(d); return s; }).ok());
    EXPECT_EQ(seen, (std::vector<DocId>{1}));
}

// Whatever blocks are skipped, the walk calls back exactly the documents
// scoring above a threshold that stays put.
TEST(CollectorTest, BlockSkippingNeverDropsAHit) {
    Folder f;
    std::vector<Doc> docs;
    for (int i = 0; i < 700; ++i) {
        // Long titles in the first blocks, short ones later; the note field
        // keeps no norms, so its blocks store no maximum.
        const std::string title = i < 300 ? "q x x x x x x x x" : (i % 3 ? "q" : "q q");
        docs.push_back({title, i, {}, i % 5 ? "w" : "w w"});
    }
    f.write({docs});
    auto searcher = std::move(f.searcher()).value();
    const SegmentReader& reader = searcher.segment_reader(0);
    for (const Term& term : {title_term("q"), Term::from_field_text(kNote, "w")}) {
        SCOPED_TRACE(term.debug());
        auto w = std::move(TermQuery(term, IndexRecordOption::WithFreqs)
                               .specialized_weight(ScoringMode::enabled_from_searcher(searcher)))
                     .value();
        std::vector<std::pair<DocId, Score>> all;
        ASSERT_TRUE(w.for_each(reader, [&](DocId d, Score s) { all.emplace_back(d, s); }).ok());
        // Both terms occur in all 700 documents; fewer here would make the comparison below weaker
        // than it looks.
        ASSERT_EQ(all.size(), 700u);
        std::vector<Score> thresholds;
        // The largest float below s, so a document scoring exactly s must still be delivered. A
        // block maximum that is too low by the smallest step would skip its block and fail here.
        for (const auto& [d, s] : all) thresholds.push_back(std::nextafter(s, 0.0f));
        thresholds.push_back(0.0f);
        for (Score t : thresholds) {
            std::vector<DocId> want, got;
            for (const auto& [d, s] : all) {
                if (s > t) want.push_back(d);
            }
            // Returning t unchanged keeps the threshold fixed; returning the score, as a top-hits
            // collector would, makes the outcome depend on the hits seen before.
            ASSERT_TRUE(w.for_each_pruning(t, reader, [&](DocId d, Score) { got.push_back(d); return t; }).ok());
            ASSERT_EQ(got, want) << t;
        }
    }
}

// Summed block maxima bound the pivot's score, whichever block it lies in.
TEST(CollectorTest, BlockMaxSumBoundsThePivot) {
    Folder f;
    std::vector<Doc> docs;
    // Documents 0 to 199 hold both terms in long titles. From 200 on, the odd ones hold q alone
    // and the even ones q twice and r once, so the best scores sit in later blocks than the first.
    for (int i = 0; i < 600; ++i) docs.push_back({i < 200 ? "q r x x x x x x" : (i % 2 ? "q" : "q q r"), i});
    f.write({docs});
    auto searcher = std::move(f.searcher()).value();
    const SegmentReader& reader = searcher.segment_reader(0);
    auto weight_of = [&](const char* t) {
        return std::move(TermQuery(title_term(t), IndexRecordOption::WithFreqs)
                             .specialized_weight(ScoringMode::enabled_from_searcher(searcher)))
            .value();
    };
    auto wq = weight_of("q"), wr = weight_of("r");
    // 0, 130 and 598 contain both terms; 257 and 401 are odd and lack r. For those r's seek lands
    // beyond the pivot and adds nothing, while the bound must still hold.
    for (DocId pivot : {0u, 130u, 257u, 401u, 598u}) {
        // Scorers only move forward, so each pivot gets new ones, and the bound is taken before
        // seek() leaves the first document.
        auto q = std::move(wq.term_scorer(reader, 1.0f)).value();
        auto r = std::move(wr.term_scorer(reader, 1.0f)).value();
        const Score bound = block_max_score_sum({q.get(), r.get()}, pivot, 0.25f);
        // Starts from the same 0.25 that was passed to block_max_score_sum, so both sides include
        // it.
        Score actual = 0.25f;
        if (q->seek(pivot) == pivot) actual += q->score();
        if (r->seek(pivot) == pivot) actual += r->score();
        EXPECT_LE(actual, bound) << pivot;
    }
}

// The scorer gives each document the boost as its score, here 2.5, while explain() has no boost to
// apply and reports 1.0. Doc 3 is one past the last of three documents and gets the no-match
// error.
TEST(CollectorTest, AllQueryScoresWithTheBoost) {
    Folder f;
    auto segs = f.write({three_docs()});
    auto reader = std::move(SegmentReader::open(segs[0])).value();
    AllWeight w;
    auto s = std::move(w.scorer(reader, 2.5f)).value();
    std::vector<std::pair<DocId, Score>> seen;
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) seen.emplace_back(d, s->score());
    EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{0, 2.5f}, {1, 2.5f}, {2, 2.5f}}));
    EXPECT_EQ(std::move(w.explain(reader, 2)).value().value, 1.0f);
    EXPECT_EQ(w.explain(reader, 3).error().text(), "Document #(3) does not match");
    EXPECT_EQ(*w.count(reader), 3u);
    bool called = false;
    // The constant score 1.0 is not above the threshold 1.0, so the callback must not run at all.
    ASSERT_TRUE(w.for_each_pruning(1.0f, reader, [&](DocId, Score x) { called = true; return x; }).ok());
    EXPECT_FALSE(called);
}

TEST(CollectorTest, BitSetDocSetWalksAndSeeks) {
    auto make = [](uint32_t max_value, std::vector<uint32_t> members) {
        auto b = bitpacker::BitSet::with_max_value(max_value);
        for (auto m : members) b.insert(m);
        return BitSetDocSet::from_bitset(std::move(b));
    };
    struct Case {
        uint32_t max_value;
        std::vector<uint32_t> members;
    };
    // Values chosen around groups of 64: 64 * 2 + 63 = 191 is the last bit of the third group, and
    // 63 and 64 sit on either side of a border. 299 is the highest value allowed under a maximum
    // of 300, and the first case has no room for members at all.
    const Case cases[] = {{0, {}}, {100, {}}, {256, {64 * 2 + 63}}, {300, {0, 1, 63, 64, 200, 299}}};
    for (const auto& c : cases) {
        auto d = make(c.max_value, c.members);
        EXPECT_EQ(d.size_hint(), c.members.size());
        std::vector<uint32_t> walked;
        for (DocId x = d.doc(); x != TERMINATED; x = d.advance()) walked.push_back(x);
        EXPECT_EQ(walked, c.members);
    }
    auto d = make(300, {0, 1, 63, 64, 200, 299});
    EXPECT_EQ(d.seek(2), 63u);
    // The target lies behind the current document 63: seek() stays put and does not go back.
    EXPECT_EQ(d.seek(10), 63u);
    EXPECT_EQ(d.seek(65), 200u);
    // 300 is the set's exclusive upper limit, so this seek ends the walk.
    EXPECT_EQ(d.seek(300), TERMINATED);
    auto e = make(300, {5, 70});
    std::array<DocId, 4> buf{};
    // The current document, 5, is included. Two members fit in four slots, so the count tells how
    // much of the buffer is filled, and the set is then exhausted.
    EXPECT_EQ(e.fill_buffer(buf.data(), buf.size()), 2u);
    EXPECT_EQ(e.doc(), TERMINATED);
}

}  // namespace
}  // namespace lumidex

namespace lumidex {
namespace {

// The table's largest length and frequency do not bound short fields' scores;
// the bound that pruning skips against does.
TEST(CollectorTest, ScoreBoundHoldsWhereTheLargestEntryDoesNot) {
    // Against such averages a field with norm id 1 and 40 occurrences beats max_score(), so
    // skipping by that value would lose real hits. The loop tries score_bound() from norm id 0 to
    // 255, the whole range of uint8_t, and up to the largest term frequency.
    for (float average : {1.0f, 1.2f, 3.0f, 40.0f}) {
        const Bm25Weight w = Bm25Weight::for_one_term(5, 700, average);
        EXPECT_GT(w.score(1, 40), w.max_score()) << average;
        for (uint32_t id : {0u, 1u, 20u, 41u, 255u}) {
            for (uint32_t tf : {1u, 2u, 255u, UINT32_MAX}) EXPECT_LE(w.score(static_cast<uint8_t>(id), tf), w.score_bound());
        }
    }
}

}  // namespace
}  // namespace lumidex


namespace lumidex {
namespace {

TEST(QueryParserErrorTest, DebugTexts) {
    using K = QueryParserError::Kind;
    // Texts from the user are quoted with inner quotes escaped, while the integer error's text is
    // inserted bare because it is already a debug form. Kinds without a payload print just their
    // name, and the facet error wraps its text in a second layer.
    const std::pair<QueryParserError, const char*> cases[] = {
        {QueryParserError::with_text(K::SyntaxError, "a \"b"), "SyntaxError(\"a \\\"b\")"},
        {QueryParserError::with_text(K::FieldDoesNotExist, "x"), "FieldDoesNotExist(\"x\")"},
        {QueryParserError::with_text(K::ExpectedInt, "ParseIntError { kind: InvalidDigit }"),
         "ExpectedInt(ParseIntError { kind: InvalidDigit })"},
        {QueryParserError::with_text(K::ExpectedBool, ""), "ExpectedBool(ParseBoolError)"},
        {QueryParserError{K::AllButQueryForbidden, {}, {}}, "AllButQueryForbidden"},
        {QueryParserError{K::RangeMustNotHavePhrase, {}, {}}, "RangeMustNotHavePhrase"},
        {QueryParserError::unknown_tokenizer("jieba", "name"), "UnknownTokenizer { tokenizer: \"jieba\", field: \"name\" }"},
        {QueryParserError::with_text(K::FacetFormatError, "tag"), "FacetFormatError(FacetParseError(\"tag\"))"},
        {QueryParserError::with_text(K::FieldDoesNotHavePositionsIndexed, "t"), "FieldDoesNotHavePositionsIndexed(\"t\")"},
    };
    for (const auto& [e, want] : cases) EXPECT_EQ(e.debug(), want);
    EXPECT_STREQ(query_parser_error_name(K::IpFormatError), "IpFormatError");
}

}  // namespace
}  // namespace lumidex
