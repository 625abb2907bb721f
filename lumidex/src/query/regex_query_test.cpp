// The regular-expression query over real segments.
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/regex_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Runs the query over segment 0 only and returns the documents in the order the weight gives them,
// checking on the way that each scores the constant 1.0.
std::vector<DocId> rqt_docs(const Searcher& s, const SearchQuery& q) {
    auto w = std::move(q.weight(ScoringMode::enabled_from_searcher(s))).value();
    std::vector<DocId> out;
    EXPECT_TRUE(w->for_each(s.segment_reader(0), [&](DocId d, Score score) {
                     EXPECT_EQ(score, 1.0f);
                     out.push_back(d);
                 }).ok());
    return out;
}

// Terms are tested whole with the linear-time matcher rather than walked with
// a byte automaton (a deliberate departure, named in the README): what must
// hold is that exactly the terms an automaton would accept match.
TEST(RegexQueryTest, MatchesWholeKeysOncePerDocument) {
    Folder f;
    // Document 0 has three terms containing "ell" and document 2 has one, so the expected {0, 2}
    // also shows that several matching terms give one hit.
    f.write({{{"Hello hell yellow", 0}, {"nothing here", 1}, {"shell", 2}, {"abcd abce", 3}}});
    auto s = std::move(f.searcher()).value();
    auto q = std::move(RegexQuery::from_pattern("(?i).*ell.*", kTitle)).value();
    EXPECT_EQ(rqt_docs(s, q), (std::vector<DocId>{0, 2}));
    EXPECT_EQ(*q.count(s), 2u);
    auto e = std::move(q.explain(s, DocAddress{0, 2})).value();
    EXPECT_EQ(e.description, "AutomatonScorer");
    EXPECT_EQ(e.value, 1.0f);
    auto miss = q.explain(s, DocAddress{0, 1});
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(miss.error().text(), "Document does not exist");
    // Whole keys only: "ell" alone matches no key.
    EXPECT_EQ(*std::move(RegexQuery::from_pattern("ell", kTitle)).value().count(s), 0u);
    // Both "abcd" and "abce" match in document 3, which must still come once.
    auto prefix = std::move(RegexQuery::from_pattern("abc.*", kTitle)).value();
    EXPECT_EQ(rqt_docs(s, prefix), (std::vector<DocId>{3}));
    EXPECT_EQ(*std::move(RegexQuery::from_pattern("zzz.*", kTitle)).value().count(s), 0u);
}

TEST(RegexQueryTest, KeyRangesAndRefusedPatterns) {
    auto prefix = std::move(RegexAutomaton::compile("abc.*")).value();
    ASSERT_TRUE(prefix->key_range().has_value());
    EXPECT_EQ(prefix->key_range()->first, "abc");
    EXPECT_TRUE(prefix->matches(common::as_bytes(std::string_view("abcz"))));
    // "xabc" contains the prefix but does not begin with it, so whole-key matching refuses it.
    EXPECT_FALSE(prefix->matches(common::as_bytes(std::string_view("xabc"))));
    // A leading `.*` lets a key begin with anything, so no range can be given.
    EXPECT_FALSE(std::move(RegexAutomaton::compile("(?i).*abc.*")).value()->key_range().has_value());
    std::string huge;
    // Eighty groups of 1000 repetitions ask for 80,000 characters in all. Each group is acceptable
    // alone; together they exceed MAX_MEM, so this pattern fails on size where the other two fail
    // on syntax.
    for (int i = 0; i < 80; ++i) huge += "(?:.{1000})";
    for (const std::string& bad : {std::string("a[b"), std::string("(a"), huge}) {
        auto r = RegexQuery::from_pattern(bad, kTitle);
        ASSERT_FALSE(r.ok()) << bad.substr(0, 20);
        EXPECT_EQ(r.error().kind(), LumidexError::Kind::InvalidArgument);
        EXPECT_EQ(r.error().text(), bad);
    }
}

TEST(RegexQueryTest, DeletedDocumentsAreLeftOutOfCounts) {
    vellora::test_support::TempDir dir;
    auto index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    for (const auto& d : std::vector<Doc>{{"hello", 0}, {"jello", 1}, {"other", 2}}) {
        ASSERT_TRUE(writer.add_document(to_document(d)).ok());
    }
    ASSERT_TRUE(writer.commit().ok());
    // The delete follows a commit, so it falls on a document already written to a segment, which
    // is the case where counting has to consult the alive bitset.
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 0)).ok());
    ASSERT_TRUE(writer.commit().ok());
    auto reader = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    auto q = std::move(RegexQuery::from_pattern(".*ello", kTitle)).value();
    // "hello" and "jello" both match, but "hello" is deleted, leaving one. The query's own count
    // and the collector's must agree.
    EXPECT_EQ(*q.count(reader.searcher()), 1u);
    EXPECT_EQ(*reader.searcher().search(q, Count{}), 1u);
}

// A reader keeps the documents a pattern found in its segment and answers the
// same again; a reload after deletes and additions answers anew, and a
// searcher from before the reload keeps its own answer.
TEST(RegexQueryTest, KeptDocumentsFollowTheReader) {
    vellora::test_support::TempDir dir;
    auto index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    for (const auto& d : std::vector<Doc>{{"hello", 0}, {"jello", 1}, {"other", 2}, {"yellow", 3}}) {
        ASSERT_TRUE(writer.add_document(to_document(d)).ok());
    }
    ASSERT_TRUE(writer.commit().ok());
    auto reader = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    // Held through the later commits and the reload, to show that an older searcher keeps its
    // view.
    const Searcher before = reader.searcher();
    auto q = std::move(RegexQuery::from_pattern(".*ello.*", kTitle)).value();
    // Must be spelled the way `AutomatonWeight::scorer` builds the name: field, colon, then the
    // matcher's `kept_name()`. If that format changes, these lookups find nothing.
    const std::string kept = std::to_string(kTitle) + ":regex:.*ello.*";
    EXPECT_EQ(before.segment_reader(0).kept_doc_set(kept), nullptr);
    EXPECT_EQ(rqt_docs(before, q), (std::vector<DocId>{0, 1, 3}));
    ASSERT_NE(before.segment_reader(0).kept_doc_set(kept), nullptr);
    // The set is kept by now, so this run takes the reuse path and must give the same documents.
    EXPECT_EQ(rqt_docs(before, q), (std::vector<DocId>{0, 1, 3}));
    EXPECT_EQ(*before.search(q, Count{}), 3u);

    // One match ("jello") goes and one ("cello") comes, so the count is 3 both before and after.
    // The count alone would not reveal a stale answer, which is why the ids are compared further
    // down.
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 1)).ok());
    ASSERT_TRUE(writer.add_document(to_document(Doc{"cello", 4})).ok());
    ASSERT_TRUE(writer.commit().ok());
    // With the manual policy the reader stays on its old view until told to reload.
    ASSERT_TRUE(reader.reload().ok());
    const Searcher after = reader.searcher();
    EXPECT_EQ(*after.search(q, Count{}), 3u);  // hello, yellow, cello
    EXPECT_EQ(*q.count(after), 3u);
    EXPECT_EQ(*before.search(q, Count{}), 3u);  // hello, jello, yellow
    std::vector<int64_t> ids;
    auto hits = std::move(after.search(q, TopDocs::with_limit(10))).value();
    for (const auto& [score, address] : hits) ids.push_back(*after.doc(address)->get_first(kId)->as_i64());
    // All hits score the same constant, so the ids are sorted to make the comparison independent
    // of hit order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 3, 4}));

    // More patterns than are kept: the oldest gives way, every answer stays right.
    const auto& segment = before.segment_reader(0);
    // Runs one pattern more than the reader keeps, enough to push out the set kept for `q`.
    for (size_t i = 0; i <= SegmentReader::kKeptDocSets; ++i) {
        // The `x` and number make each pattern's text, and so its kept name, distinct without
        // matching any term. The repeat cycles through 1, 2 and 3: "hello", "jello" and "yellow"
        // have two l's in a row, so repeats 1 and 2 find documents 0, 1 and 3, and repeat 3 finds
        // none. For i = 4 the pattern is `.*l{2}.*|x4`.
        auto other = std::move(RegexQuery::from_pattern(".*l{" + std::to_string(i % 3 + 1) + "}.*|x" + std::to_string(i),
                                                        kTitle))
                         .value();
        const std::vector<DocId> got = rqt_docs(before, other);
        EXPECT_EQ(got, i % 3 == 0 ? (std::vector<DocId>{0, 1, 3}) : i % 3 == 1 ? (std::vector<DocId>{0, 1, 3})
                                                                               : (std::vector<DocId>{}))
            << i;
    }
    EXPECT_EQ(segment.kept_doc_set(kept), nullptr);
    // The kept set is gone, so this answer is worked out again from the terms and must equal the
    // first.
    EXPECT_EQ(rqt_docs(before, q), (std::vector<DocId>{0, 1, 3}));
}

TEST(EmptyQueryTest, MatchesNothing) {
    Folder f;
    f.write({three_docs()});
    auto s = std::move(f.searcher()).value();
    EmptyQuery q;
    EXPECT_EQ(*q.count(s), 0u);
    EXPECT_TRUE(std::move(s.search(q, TopDocs::with_limit(3))).value().empty());
    auto w = std::move(q.weight(ScoringMode::enabled_from_searcher(s))).value();
    // Explaining fails for a query that matches nothing, even though its count and search succeed
    // with empty results.
    auto e = w->explain(s.segment_reader(0), 1);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "Document #(1) does not match");
}

}  // namespace
}  // namespace lumidex
