// The regular-expression query over real segments.
#include <gtest/gtest.h>

#include "lumidex/src/core/test_segments.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/regex_query.h"
#include "lumidex/src/reader/index_reader.h"

namespace lumidex {
namespace {
using namespace test_segments;

std::vector<DocId> rqt_docs(const Searcher& s, const SearchQuery& q) {
    auto w = std::move(q.weight(ScoringMode::enabled_from_searcher(s))).value();
    std::vector<DocId> out;
    EXPECT_TRUE(w->for_each(s.segment_reader(0), [&](DocId d, Score score) {
                     EXPECT_EQ(score, 1.0f);
                     out.push_back(d);
                 }).ok());
    return out;
}

TEST(RegexQueryTest, MatchesWholeKeysOncePerDocument) {
    Folder f;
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
    auto prefix = std::move(RegexQuery::from_pattern("abc.*", kTitle)).value();
    EXPECT_EQ(rqt_docs(s, prefix), (std::vector<DocId>{3}));
    EXPECT_EQ(*std::move(RegexQuery::from_pattern("zzz.*", kTitle)).value().count(s), 0u);
}

TEST(RegexQueryTest, KeyRangesAndRefusedPatterns) {
    auto prefix = std::move(RegexAutomaton::compile("abc.*")).value();
    ASSERT_TRUE(prefix->key_range().has_value());
    EXPECT_EQ(prefix->key_range()->first, "abc");
    EXPECT_TRUE(prefix->matches(common::as_bytes(std::string_view("abcz"))));
    EXPECT_FALSE(prefix->matches(common::as_bytes(std::string_view("xabc"))));
    EXPECT_FALSE(std::move(RegexAutomaton::compile("(?i).*abc.*")).value()->key_range().has_value());
    std::string huge;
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
    auto index = std::move(Index::create_in_folder(dir.root(), schema())).value();
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    for (const auto& d : std::vector<Doc>{{"hello", 0}, {"jello", 1}, {"other", 2}}) {
        ASSERT_TRUE(writer.add_document(to_document(d)).ok());
    }
    ASSERT_TRUE(writer.commit().ok());
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 0)).ok());
    ASSERT_TRUE(writer.commit().ok());
    auto reader = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    auto q = std::move(RegexQuery::from_pattern(".*ello", kTitle)).value();
    EXPECT_EQ(*q.count(reader.searcher()), 1u);
    EXPECT_EQ(*reader.searcher().search(q, Count{}), 1u);
}

TEST(EmptyQueryTest, MatchesNothing) {
    Folder f;
    f.write({three_docs()});
    auto s = std::move(f.searcher()).value();
    EmptyQuery q;
    EXPECT_EQ(*q.count(s), 0u);
    EXPECT_TRUE(std::move(s.search(q, TopDocs::with_limit(3))).value().empty());
    auto w = std::move(q.weight(ScoringMode::enabled_from_searcher(s))).value();
    auto e = w->explain(s.segment_reader(0), 1);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "Document #(1) does not match");
}

}  // namespace
}  // namespace lumidex
