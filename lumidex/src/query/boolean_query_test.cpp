// Boolean and boost queries over the three-document corpus, and the
// combining scorers over small doc sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/file_system.h"
#include "lumidex/src/collector/collector.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/boolean_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/query/union.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Counts the representable steps between two scores: for floats of one sign, the bits read as
// integers rise with the value, so 1.0f and the next float above it differ by 1. It is meant for
// finite scores of the same sign; across zero the difference no longer measures closeness.
float bqt_ulps(float a, float b) {
    int32_t ia, ib;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return static_cast<float>(std::abs(ia - ib));
}

BoxedQuery bqt_term(const std::string& t) { return std::make_unique<TermQuery>(title_term(t), IndexRecordOption::WithFreqs); }

// Clause order is kept, which matters where a test compares terms or float sums that depend on it.
BooleanQuery bqt_query(std::vector<std::pair<Occur, std::string>> clauses) {
    std::vector<std::pair<Occur, BoxedQuery>> out;
    for (auto& [o, t] : clauses) out.emplace_back(o, bqt_term(t));
    return BooleanQuery(std::move(out));
}

// Hits are kept in callback order, so comparing two results also compares the order of documents.
// A failed loop marks the test as failed but still returns what was gathered.
std::vector<std::pair<DocId, float>> bqt_for_each(const Weight& w, const SegmentReader& r) {
    std::vector<std::pair<DocId, float>> out;
    EXPECT_TRUE(w.for_each(r, [&](DocId d, Score s) { out.emplace_back(d, s); }).ok());
    return out;
}

// Runs the pruned loop with a bar that stays put, so the result is the full set of documents
// scoring above that bar rather than a top list.
std::vector<std::pair<DocId, float>> bqt_pruning(const Weight& w, const SegmentReader& r, float threshold) {
    std::vector<std::pair<DocId, float>> out;
    EXPECT_TRUE(w.for_each_pruning(threshold, r, [&](DocId d, Score s) {
                     out.emplace_back(d, s);
                     // The returned value becomes the threshold in force. A top-hits collector
                     // would raise it as better hits arrive; returning the starting value keeps it
                     // fixed.
                     return threshold;
                 }).ok());
    return out;
}

class BooleanQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.write({three_docs()});
        searcher_ = std::make_unique<Searcher>(std::move(f_.searcher()).value());
    }
    // The tests ask this one segment for all three documents, so document ids here equal positions
    // in the corpus.
    const SegmentReader& reader() const { return searcher_->segment_reader(0); }
    // The mode is chosen here because it shapes the weight itself: with scoring off, a query may
    // build a different weight, as the boost test checks.
    BoxedWeight weight(const SearchQuery& q, bool scoring = true) const {
        return std::move(q.weight(scoring ? ScoringMode::enabled_from_searcher(*searcher_)
                                          : ScoringMode::disabled_from_searcher(*searcher_)))
            .value();
    }
    // Declared before the searcher so that it is destroyed after it; members go in reverse order
    // of declaration.
    Folder f_;
    std::unique_ptr<Searcher> searcher_;
};

TEST_F(BooleanQueryTest, ShouldTermsRankTheSameThroughEveryLoop) {
    auto q = bqt_query({{Occur::Should, "a"}, {Occur::Should, "b"}});
    // The scores fall as the ids rise, so this one table serves both the ranked hits and the loops
    // that run in document order.
    const std::vector<std::pair<DocId, float>> expected{{0, 1.0884295f}, {1, 0.6462550f}, {2, 0.4136032f}};
    auto top = std::move(searcher_->search(q, TopDocs::with_limit(10))).value();
    ASSERT_EQ(top.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(top[i].second.doc_id, expected[i].first);
        EXPECT_LE(bqt_ulps(top[i].first, expected[i].second), 1.0f) << top[i].first;
    }
    auto w = weight(q);
    auto each = bqt_for_each(*w, reader());
    // Any finite score beats negative infinity, so nothing may be passed over and the pruned loop
    // must give exactly what the plain one gives.
    auto pruned = bqt_pruning(*w, reader(), -std::numeric_limits<float>::infinity());
    ASSERT_EQ(each.size(), 3u);
    EXPECT_EQ(each, pruned);
    for (const auto& [d, s] : each) EXPECT_LE(bqt_ulps(s, expected[d == 0 ? 0 : d == 1 ? 1 : 2].second), 1.0f);
    // Only scores strictly above the threshold in force are reported.
    auto above = bqt_pruning(*w, reader(), each[1].second);
    // The threshold equals document 1's own score. Document 1 merely ties with it and is left out,
    // document 2 lies below it, and document 0 remains.
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0].first, 0u);
    EXPECT_EQ(*q.count(*searcher_), 3u);
}

TEST_F(BooleanQueryTest, ClauseMixes) {
    TermQuery a(title_term("a"), IndexRecordOption::WithFreqs);
    auto single = bqt_query({{Occur::Should, "a"}});
    // A lone should clause must give the very same floats as the bare term, hence exact equality
    // and no tolerance.
    EXPECT_EQ(bqt_for_each(*weight(single), reader()), bqt_for_each(*weight(a), reader()));

    struct Case {
        const char* name;
        std::vector<std::pair<Occur, std::string>> clauses;
        std::vector<DocId> scored;    // with scoring
        std::vector<DocId> unscored;  // scoring disabled
    };
    // Term a is in documents 0 and 1, and c is in 1 and 2. So c without a leaves 2, and a with c
    // leaves 1. A must-not clause takes away from what other clauses select, so must-not clauses
    // alone match nothing, as does a query with no clause.
    const Case cases[] = {
        {"must a, should b", {{Occur::Must, "a"}, {Occur::Should, "b"}}, {0, 1}, {0, 1}},
        {"should c, must not a", {{Occur::Should, "c"}, {Occur::MustNot, "a"}}, {2}, {2}},
        {"must a, must c", {{Occur::Must, "a"}, {Occur::Must, "c"}}, {1}, {1}},
        {"must not only", {{Occur::MustNot, "a"}}, {}, {}},
        {"must not twice", {{Occur::MustNot, "a"}, {Occur::MustNot, "b"}}, {}, {}},
        {"no clause", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = bqt_query(c.clauses);
        std::vector<DocId> got;
        for (const auto& [d, s] : bqt_for_each(*weight(q), reader())) got.push_back(d);
        EXPECT_EQ(got, c.scored);
        std::vector<DocId> unscored;
        // The unscored route has its own weight and its own loop, so it is checked apart from the
        // scored one; the count has to agree with it as well.
        ASSERT_TRUE(weight(q, false)->for_each_no_score(reader(), [&](DocId d) { unscored.push_back(d); }).ok());
        EXPECT_EQ(unscored, c.unscored);
        EXPECT_EQ(*q.count(*searcher_), c.unscored.size());
    }
    // Must + should adds the should score where it matches too.
    auto ms = bqt_for_each(*weight(bqt_query({{Occur::Must, "a"}, {Occur::Should, "b"}})), reader());
    // Both documents holding a are expected with the same sums as in the should-should query,
    // since a contributes in either case.
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_LE(bqt_ulps(ms[0].second, 1.0884295f), 1.0f);
    EXPECT_LE(bqt_ulps(ms[1].second, 0.6462550f), 1.0f);
}

TEST_F(BooleanQueryTest, ExplanationsAndBoosts) {
    auto q = bqt_query({{Occur::Should, "a"}, {Occur::Should, "b"}});
    // Without scoring the explanation is a constant 1 with a fixed text and does not break down
    // the clauses.
    auto off = weight(q, false)->explain(reader(), 0);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->description, "BooleanQuery with no scoring");
    EXPECT_EQ(off->value, 1.0f);
    auto on = std::move(weight(q)->explain(reader(), 2)).value();
    EXPECT_EQ(on.description, "BooleanClause. Sum of ...");
    EXPECT_EQ(on.details.size(), 1u);  // only "b" matches d2
    // Explaining a document that the query does not match is an error, not an explanation with
    // value zero.
    EXPECT_FALSE(weight(bqt_query({{Occur::Must, "e"}}))->explain(reader(), 0).ok());

    TermQuery a(title_term("a"), IndexRecordOption::WithFreqs);
    BoostQuery boosted(a.box_clone(), 3.0f);
    // The factor prints in its shortest form, as 3 and not 3.000000.
    EXPECT_EQ(boosted.debug(), "Boost(query=" + a.debug() + ", boost=3)");
    auto plain = bqt_for_each(*weight(a), reader());
    auto three = bqt_for_each(*weight(boosted), reader());
    ASSERT_EQ(plain.size(), three.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].first, three[i].first);
        // The factor is passed down into the inner scorer instead of being applied to the finished
        // score, so rounding can differ slightly from multiplying afterwards; two steps are
        // allowed.
        EXPECT_LE(bqt_ulps(three[i].second, plain[i].second * 3.0f), 2.0f);
    }
    auto e = std::move(weight(boosted)->explain(reader(), 1)).value();
    EXPECT_EQ(e.description, "Boost x3 of ...");
    EXPECT_EQ(e.details.size(), 1u);
    // With scoring off the boost is not even there.
    EXPECT_NE(dynamic_cast<TermWeight*>(weight(boosted, false).get()), nullptr);
}

TEST_F(BooleanQueryTest, TermsOfEveryClauseAndIntersections) {
    auto q = bqt_query({{Occur::Should, "a"}, {Occur::MustNot, "b"}});
    std::vector<std::string> terms;
    // Terms of must-not clauses are visited too, and the bytes are copied into strings so that
    // they outlast the visit.
    q.query_terms([&](const Term& t, bool) { terms.emplace_back(t.value_bytes()); });
    EXPECT_EQ(terms, (std::vector<std::string>{"a", "b"}));
    std::vector<BoxedQuery> parts;
    for (const char* t : {"a", "b", "c"}) parts.push_back(bqt_term(t));
    auto i = BooleanQuery::intersection(std::move(parts));
    ASSERT_EQ(i.clauses().size(), 3u);
    for (const auto& [o, sub] : i.clauses()) EXPECT_EQ(o, Occur::Must);
    // Boxed queries are compared through their debug text, here to show that the given order
    // survives.
    EXPECT_EQ(i.clauses()[2].second->debug(), bqt_term("c")->debug());
}

// A scorer over fixed documents; counts how far it was read.
class BqtVecScorer final : public Scorer {
public:
    // The documents must be in ascending order. The counter is shared because the scorer is moved
    // into a combining scorer, and the test can then watch it from outside.
    BqtVecScorer(std::vector<DocId> docs, std::shared_ptr<size_t> read) : docs_(std::move(docs)), read_(std::move(read)) {}
    // Once past the last document the index stays at the end, so further calls keep returning
    // TERMINATED. The counter holds the number of documents left behind: 1 means the scorer stands
    // on its second one.
    DocId advance() override {
        if (i_ < docs_.size()) ++i_;
        *read_ = i_;
        return doc();
    }
    DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
    uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
    Score score() override { return 1.0f; }

private:
    std::vector<DocId> docs_;
    std::shared_ptr<size_t> read_;
    // Starts on the first document, so doc() is valid before any advance().
    size_t i_ = 0;
};

// The default counter is created afresh on each call, so scorers built without one do not share
// it.
BoxedScorer bqt_vec(std::vector<DocId> docs, std::shared_ptr<size_t> read = std::make_shared<size_t>(0)) {
    return std::make_unique<BqtVecScorer>(std::move(docs), std::move(read));
}

std::vector<DocId> bqt_drain(Scorer& s) {
    std::vector<DocId> out;
    // Begins with doc(), because a scorer already stands on its first document; beginning with
    // advance() would lose it.
    for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
    return out;
}

TEST(CombiningScorerTest, UnionWindowsAndSeeks) {
    // A window starting at document 0 covers 4096 ids, 0 to 4095. With 4095 both documents are
    // read while the union is built; with 4096 the part is left standing on its second document
    // until the refill.
    for (const auto& [second, one_window] : std::vector<std::pair<DocId, bool>>{{4095, true}, {4096, false}}) {
        SCOPED_TRACE(second);
        auto read = std::make_shared<size_t>(0);
        std::vector<BoxedScorer> parts;
        parts.push_back(bqt_vec({0, second}, read));
        Union u(std::move(parts), true);
        EXPECT_EQ(u.doc(), 0u);
        // One window drains both documents at once; two need a refill.
        EXPECT_EQ(*read, one_window ? 2u : 1u);
        EXPECT_EQ(u.advance(), second);
        EXPECT_EQ(u.advance(), TERMINATED);
    }
    std::vector<BoxedScorer> same;
    same.push_back(bqt_vec({3, 7}));
    same.push_back(bqt_vec({3, 9000}));
    Union sum(std::move(same), true);
    EXPECT_EQ(sum.doc(), 3u);
    // Both parts hold document 3, and with summing on their scores add up: 1 + 1 = 2.
    EXPECT_EQ(sum.score(), 2.0f);
    // A target behind the current document does not move the union.
    EXPECT_EQ(sum.seek(2), 3u);
    // Skips 7 and lands outside the first window. One part holds 9000, so the score of 1 also
    // shows that sums from earlier documents do not leak into later ones.
    EXPECT_EQ(sum.seek(8), 9000u);
    EXPECT_EQ(sum.score(), 1.0f);
    std::vector<BoxedScorer> gone;
    gone.push_back(bqt_vec({}));
    // A part with no documents leaves the union finished from the start.
    Union empty(std::move(gone), false);
    EXPECT_EQ(empty.doc(), TERMINATED);
    EXPECT_EQ(empty.size_hint(), 0u);
    std::vector<BoxedScorer> far;
    far.push_back(bqt_vec({1, 5, 10000, 10001}));
    Union counted(std::move(far), false);
    EXPECT_EQ(counted.seek(6000), 10000u);
    EXPECT_EQ(counted.score(), 1.0f);
    // Counting starts at the current document and includes it: 10000 and 10001 remain, while 1 and
    // 5 were passed by the seek.
    EXPECT_EQ(counted.count_including_deleted(), 2u);
}

TEST(CombiningScorerTest, IntersectionExclusionAndRequiredOptional) {
    std::vector<BoxedScorer> must;
    must.push_back(bqt_vec({1, 4, 6, 9}));
    must.push_back(bqt_vec({0, 4, 9, 12}));
    must.push_back(bqt_vec({4, 5, 9}));
    auto i = intersect_scorers(std::move(must));
    // Documents 4 and 9 are in all three lists; 1, 6, 0, 12 and 5 are each missing from at least
    // one.
    EXPECT_EQ(bqt_drain(*i), (std::vector<DocId>{4, 9}));
    std::vector<BoxedScorer> with_empty;
    with_empty.push_back(bqt_vec({1, 2}));
    with_empty.push_back(bqt_vec({}));
    // One empty part empties the whole intersection, and the result is the dedicated empty scorer
    // rather than an intersection that finds nothing.
    EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(std::move(with_empty)).get()), nullptr);

    Exclusion ex(bqt_vec({1, 2, 3, 4}), bqt_vec({1, 3}));
    // The first document, 1, is itself excluded, so construction must already move on to 2.
    EXPECT_EQ(bqt_drain(ex), (std::vector<DocId>{2, 4}));
    Exclusion all(bqt_vec({1, 2}), bqt_vec({1, 2}));
    // With everything excluded the scorer is finished before any advance().
    EXPECT_EQ(all.doc(), TERMINATED);

    auto read = std::make_shared<size_t>(0);
    RequiredOptionalScorer ro(bqt_vec({2, 5}), bqt_vec({5, 8}, read), true);
    // The required part stands on 2 and the optional part's first document is 5, so the required
    // score counts alone. On 5 both match and the sum is 2.
    EXPECT_EQ(ro.score(), 1.0f);
    EXPECT_EQ(ro.advance(), 5u);
    EXPECT_EQ(ro.score(), 2.0f);
    const size_t moved = *read;
    EXPECT_EQ(ro.score(), 2.0f);
    EXPECT_EQ(*read, moved);  // cached: the optional part is not moved again
}

}  // namespace
}  // namespace lumidex

namespace lumidex {
namespace {
using namespace test_segments;

// The pruned top hits of term intersections and unions are exactly the hits
// of the unpruned loop: the same documents, in the same order, with the same
// scores. Three commits of short, long and mixed titles (so the segments'
// length averages differ), a skewed vocabulary (terms spanning many blocks
// next to rare ones), repeated titles (equal scores within and across
// segments) and deleted documents, some of them among the best.
TEST(PrunedTopHitsTest, SameHitsAsTheUnprunedLoop) {
    vellora::test_support::TempDir dir;
    Index index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    // The fixed seed makes a failing run repeatable.
    std::mt19937_64 rng(0x70727564);
    const auto word = [&rng]() {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // Cubing skews the draw towards zero. A u below about 0.32 gives w0, roughly a third of
        // all words, while w29 needs a u above about 0.989, roughly one word in ninety. As u stays
        // below 1, the number never reaches 30.
        return "w" + std::to_string(static_cast<int>(30.0 * u * u * u));
    };
    // Kept across all three commits, so a repeated title can come from an earlier group and tie
    // across segments.
    std::vector<std::string> titles;
    int64_t id = 0;
    for (const auto& [lo, hi] : {std::pair{1, 6}, std::pair{10, 40}, std::pair{1, 40}}) {
        for (int i = 0; i < 1500; ++i) {
            std::string title;
            // About one title in six is a repeat. The empty check comes first, since the modulo
            // below needs at least one title.
            if (!titles.empty() && rng() % 6 == 0) {
                title = titles[rng() % titles.size()];
            } else {
                // Both ends are included: for 1 and 6 the remainder is 0 to 5, giving 1 to 6
                // words.
                const int len = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
                for (int k = 0; k < len; ++k) title += (k ? " " : "") + word();
            }
            titles.push_back(title);
            ASSERT_TRUE(writer.add_document(to_document({title, id++})).ok());
        }
        ASSERT_TRUE(writer.commit().ok());
    }
    // Ids run from 0 to 4499 over the three groups, so this deletes 643 documents spread across
    // all of them, after they have been committed.
    for (int64_t d = 0; d < id; d += 7) ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, d)).ok());
    ASSERT_TRUE(writer.commit().ok());
    auto reader = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    ASSERT_TRUE(reader.reload().ok());
    const Searcher searcher = reader.searcher();
    // Ties across segments and differing length averages need more than one segment.
    ASSERT_GE(searcher.segment_readers().size(), 2u);

    const auto term = [](const std::string& t) {
        return BoxedQuery(std::make_unique<TermQuery>(title_term(t), IndexRecordOption::WithFreqs));
    };
    // The generator makes w0 to w29, so "absent" matches nothing: as a must clause it empties the
    // result, as a should clause it adds nothing. Repeated terms give two scorers over the same
    // documents.
    const std::vector<std::vector<std::string>> term_lists = {
        {"w0", "w1"},  {"w0", "w0"},       {"w1", "w29"},       {"w2", "w3", "w4"},  {"w0", "w1", "w2", "w3"},
        {"w0", "w28"}, {"w29", "w28", "w0"}, {"w5", "w0", "w5"}, {"w0", "absent"},    {"w7", "w12", "w0", "w1"},
        // One rare clause left essential against several dense ones.
        {"w0", "w14", "w1"}, {"w2", "w0", "w1", "w3", "w22"},
    };
    size_t ties = 0;
    for (const auto& terms : term_lists) {
        for (const bool all : {true, false}) {
            std::vector<std::pair<Occur, BoxedQuery>> clauses;
            for (const auto& t : terms) clauses.emplace_back(all ? Occur::Must : Occur::Should, term(t));
            const BooleanQuery q(std::move(clauses));
            for (const auto& [limit, offset] : {std::pair<size_t, size_t>{1, 0}, {3, 0}, {10, 0}, {10, 5}, {60, 0}}) {
                SCOPED_TRACE(q.debug() + " limit " + std::to_string(limit) + " offset " + std::to_string(offset));
                const TopDocs top = TopDocs::with_limit(limit).and_offset(offset);
                auto pruned = std::move(searcher.search(q, top)).value();
                // The same collector wrapped in a MultiCollector supplies the unpruned reference
                // result.
                MultiCollector unpruned;
                const auto handle = unpruned.add_collector(top);
                auto fruits = std::move(searcher.search(q, unpruned)).value();
                const auto expected = handle.extract(fruits);
                ASSERT_EQ(pruned.size(), expected.size());
                for (size_t i = 0; i < expected.size(); ++i) {
                    // Scores are compared exactly. Float addition depends on order, so the pruned
                    // loop has to add clause scores in the same order as the plain one.
                    EXPECT_EQ(pruned[i].first, expected[i].first) << i;
                    EXPECT_EQ(pruned[i].second, expected[i].second) << i;
                    // Counts neighbouring hits with equal scores; the test on i comes first so
                    // that the first hit is not compared with one before it.
                    ties += i > 0 && expected[i].first == expected[i - 1].first ? 1 : 0;
                }
                for (const auto& [score, address] : pruned) {
                    const auto* alive = searcher.segment_reader(address.segment_ord).alive_bitset();
                    // A null bitset is taken to mean that the segment has no deleted documents.
                    EXPECT_TRUE(!alive || alive->is_alive(address.doc_id));
                }
            }
        }
    }
    // Without a tie in the expected hits, the order among equal scores would go untested.
    EXPECT_GT(ties, 0u);
}

}  // namespace
}  // namespace lumidex

namespace lumidex {
namespace {
using namespace test_segments;

// A segment of one-word titles chose its block pairs under an average length
// near 1: there a title of 20 words with 8 occurrences ranks below a title of
// one, but under the index's average (long titles in another segment) it
// ranks first. The second block of "a" holds it and must not be passed over.
TEST(PrunedTopHitsTest, BlockBoundsHoldUnderTheIndexAverage) {
    std::vector<Doc> short_titles;
    for (int64_t i = 0; i < 256; ++i) short_titles.push_back({"a", i});
    // Gives the first block a better hit than the plain one-word titles, so the bar is already
    // raised when the second block is reached.
    short_titles[5].title = "a a";
    // Eight occurrences in 20 words. The segment's average length is 276 / 256, about 1.08, but
    // with the long titles the index's is 10276 / 306, about 33.6, so this title counts as short
    // rather than very long.
    short_titles[200].title = "a a a a a a a a z1 z2 z3 z4 z5 z6 z7 z8 z9 z10 z11 z12";
    std::string long_title;
    for (int k = 0; k < 200; ++k) long_title += (k ? " b" : "b");
    // These titles do not contain "a"; they serve to lift the average length.
    std::vector<Doc> long_titles(50, Doc{long_title, 1000});
    Folder f;
    f.write({short_titles, long_titles});
    const Searcher searcher = std::move(f.searcher()).value();
    const auto term = [] { return BoxedQuery(std::make_unique<TermQuery>(title_term("a"), IndexRecordOption::WithFreqs)); };
    std::vector<std::pair<std::string, BoxedQuery>> queries;
    queries.emplace_back("a", term());
    for (const Occur o : {Occur::Should, Occur::Must}) {
        std::vector<std::pair<Occur, BoxedQuery>> clauses;
        clauses.emplace_back(o, term());
        // The same term twice gives the should and must loops two scorers each, so both are tried
        // along with the bare term.
        clauses.emplace_back(o, term());
        queries.emplace_back(std::string(occur_name(o)) + " a, a", std::make_unique<BooleanQuery>(std::move(clauses)));
    }
    for (const auto& [name, q] : queries) {
        SCOPED_TRACE(name);
        auto top = std::move(searcher.search(*q, TopDocs::with_limit(1))).value();
        MultiCollector unpruned;
        const auto handle = unpruned.add_collector(TopDocs::with_limit(1));
        auto fruits = std::move(searcher.search(*q, unpruned)).value();
        const auto expected = handle.extract(fruits);
        ASSERT_EQ(expected.size(), 1u);
        // The reference hit is pinned to document 200 as well; otherwise the two searches could
        // agree on a wrong document.
        EXPECT_EQ(expected[0].second, (DocAddress{0, 200}));
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(top[0], expected[0]);
    }
}

}  // namespace
}  // namespace lumidex
