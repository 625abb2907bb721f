// Searching a segment the segment writer wrote: BM25 scores and explanations
// of term queries, counts, stored documents, fast fields, field norms and
// alive sets, all read back from the index folder.
#include <gtest/gtest.h>

#include <cmath>

#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Distance between two floats, in steps of the float spacing just above |b|: a value one step
// above a positive b gives 1. Equal inputs return early, which also keeps two equal infinities
// from becoming NaN. A NaN input gives NaN, which fails the EXPECT_LE checks that use this.
float st_ulps(float a, float b) {
    if (a == b) return 0;
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}


// Ten documents with the same title and ids 0 to 9, so within the single segment written from them
// each id equals the doc id.
std::vector<Doc> ten_docs() {
    std::vector<Doc> docs;
    for (int i = 0; i < 10; ++i) docs.push_back({"x", i});
    return docs;
}

// The expected scores follow from N = 3 and an average length of 9 / 3 = 3. For "a", in two
// documents, idf = ln(1 + 1.5 / 2.5) = 0.47. In d1 (twice, length 3) the frequency part is 2 / (2
// + 1.2) = 0.625, and 2.2 * 0.47 * 0.625 gives 0.646. In d0 (once, length 2) it is 1 / (1 + 0.9),
// which gives 0.544.
TEST(SearcherTest, Bm25ScoresOfTheThreeDocumentCorpus) {
    Folder f;
    f.write({three_docs()});
    auto searcher = std::move(f.searcher()).value();
    EXPECT_EQ(*searcher.total_num_docs(), 3u);
    EXPECT_EQ(*searcher.total_num_tokens(kTitle), 9u);
    struct Case {
        const char* term;
        std::vector<std::pair<float, DocId>> hits;
    };
    // Hits are listed best score first, so "a" has doc 1 before doc 0. "b" puts the shorter d0
    // ahead of d2, as both hold it once. "zz" is in no document and must give an empty result, not
    // an error.
    const Case cases[] = {
        {"a", {{0.6462550f, 1}, {0.5442147f, 0}}},
        {"b", {{0.5442147f, 0}, {0.4136032f, 2}}},
        {"e", {{0.8631297f, 2}}},
        {"zz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        TermQuery q(title_term(c.term), IndexRecordOption::WithFreqs);
        auto top = std::move(searcher.search(q, TopDocs::with_limit(10))).value();
        ASSERT_EQ(top.size(), c.hits.size());
        for (size_t i = 0; i < top.size(); ++i) {
            EXPECT_EQ(top[i].second, (DocAddress{0, c.hits[i].second}));
            EXPECT_LE(st_ulps(top[i].first, c.hits[i].first), 1.0f) << top[i].first;
        }
        // The count must be the same whether it comes from the query itself or through a collector
        // that needs no scores.
        EXPECT_EQ(*q.count(searcher), c.hits.size());
        EXPECT_EQ(*searcher.search(q, Count{}), c.hits.size());
    }
    // The idf depends only on document counts, so it can be checked with the Basic option: "e" is
    // in one of three documents, giving ln(1 + 2.5 / 1.5) = 0.98.
    auto w = std::move(TermQuery(title_term("e"), IndexRecordOption::Basic).specialized_weight(
                           ScoringMode::enabled_from_searcher(searcher)))
                 .value();
    EXPECT_LE(st_ulps(w.similarity_weight().idf_explain().value, 0.9808292f), 1.0f);
}

// The explanation must rebuild the score of d1 "a a c" for "a" from its three factors: 2.2 *
// 0.4700036 * 0.625 = 0.646255. The descriptions are compared as exact text, so a change of
// wording fails here.
TEST(SearcherTest, ExplanationOfATermScore) {
    Folder f;
    f.write({three_docs()});
    auto searcher = std::move(f.searcher()).value();
    TermQuery q(title_term("a"), IndexRecordOption::WithFreqs);
    auto e = std::move(q.explain(searcher, DocAddress{0, 1})).value();
    EXPECT_EQ(e.description, "TermQuery, product of...");
    EXPECT_LE(st_ulps(e.value, 0.6462550f), 1.0f);
    EXPECT_EQ(e.context, (std::vector<std::string>{"Term=" + title_term("a").debug()}));
    // Fatal check, since the lines below index into the details and would read past the end if one
    // were absent.
    ASSERT_EQ(e.details.size(), 3u);
    EXPECT_EQ(e.details[0].description, "(K1+1)");
    EXPECT_FLOAT_EQ(e.details[0].value, 2.2f);
    const Explanation& idf = e.details[1];
    EXPECT_EQ(idf.description, "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
    EXPECT_LE(st_ulps(idf.value, 0.4700036f), 1.0f);
    ASSERT_EQ(idf.details.size(), 2u);
    EXPECT_EQ(idf.details[0].description, "n, number of docs containing this term");
    EXPECT_EQ(idf.details[0].value, 2.0f);
    EXPECT_EQ(idf.details[1].description, "N, total number of docs");
    EXPECT_EQ(idf.details[1].value, 3.0f);
    const Explanation& tf = e.details[2];
    EXPECT_EQ(tf.description, "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
    // These inputs give the third factor: the length 3 equals the average 3, so the length part
    // becomes 1 and the result is 2 / (2 + 1.2) = 0.625.
    const std::vector<std::pair<std::string, float>> want = {{"freq, occurrences of term within document", 2.0f},
                                                             {"k1, term saturation parameter", 1.2f},
                                                             {"b, length normalization parameter", 0.75f},
                                                             {"dl, length of field", 3.0f},
                                                             {"avgdl, average length of field", 3.0f}};
    ASSERT_EQ(tf.details.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tf.details[i].description, want[i].first);
        EXPECT_FLOAT_EQ(tf.details[i].value, want[i].second);
    }
    // A document the term does not match.
    auto none = q.explain(searcher, DocAddress{0, 2});
    // d2 is "b c d e" and lacks "a". The mismatch comes back as an InvalidArgument error rather
    // than as an explanation with value 0.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), LumidexError::Kind::InvalidArgument);
    EXPECT_EQ(none.error().text(), "Document #(2) does not match");
}

TEST(SearcherTest, DisabledScoringAbsentTermsAndCounts) {
    Folder f;
    f.write({three_docs()});
    auto searcher = std::move(f.searcher()).value();
    const SegmentReader& reader = searcher.segment_reader(0);

    // Scoring off: the record option drops to documents only, every hit 1.0.
    auto off = std::move(TermQuery(title_term("a"), IndexRecordOption::WithFreqsAndPositions)
                             .specialized_weight(ScoringMode::disabled_from_searcher(searcher)))
                   .value();
    EXPECT_EQ(off.index_record_option(), IndexRecordOption::Basic);
    std::vector<std::pair<DocId, Score>> seen;
    // for_each must visit documents in rising doc id order, here d0 then d1, since the pairs are
    // compared as a sequence.
    ASSERT_TRUE(off.for_each(reader, [&](DocId d, Score s) { seen.emplace_back(d, s); }).ok());
    EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{0, 1.0f}, {1, 1.0f}}));
    std::vector<DocId> docs;
    ASSERT_TRUE(off.for_each_no_score(reader, [&](DocId d) { docs.push_back(d); }).ok());
    EXPECT_EQ(docs, (std::vector<DocId>{0, 1}));

    auto on = std::move(TermQuery(title_term("a"), IndexRecordOption::WithFreqs)
                            .specialized_weight(ScoringMode::enabled_from_searcher(searcher)))
                  .value();
    EXPECT_EQ(*on.count(reader), 2u);

    // Boost multiplies the score exactly.
    auto s1 = std::move(on.term_scorer(reader, 1.0f)).value();
    auto s2 = std::move(on.term_scorer(reader, 2.0f)).value();
    // Exact equality is fair here because doubling a float only changes its exponent and adds no
    // rounding. Both scorers are read before any advance, so they stand on the same first match.
    EXPECT_EQ(s2->score(), 2.0f * s1->score());

    // An absent term: empty scorer, count 0, no callbacks, no match.
    auto absent = std::move(TermQuery(title_term("zz"), IndexRecordOption::WithFreqs)
                                .specialized_weight(ScoringMode::enabled_from_searcher(searcher)))
                      .value();
    // A fresh scorer already stands on its first match, so one without matches reports TERMINATED
    // before any advance.
    auto empty = std::move(absent.scorer(reader, 1.0f)).value();
    EXPECT_EQ(empty->doc(), TERMINATED);
    EXPECT_EQ(*absent.count(reader), 0u);
    bool called = false;
    // The callback returns the score as the new threshold. It is there only to raise the flag,
    // which must stay false when no document matches.
    ASSERT_TRUE(absent.for_each_pruning(0.0f, reader, [&](DocId, Score s) { called = true; return s; }).ok());
    EXPECT_FALSE(called);
    auto ex = absent.explain(reader, 0);
    ASSERT_FALSE(ex.ok());
    EXPECT_EQ(ex.error().text(), "Document #(0) does not match");

    // A field without an index: an empty inverted index, and a term query on
    // it is a schema error.
    auto memo = std::move(reader.inverted_index(kMemo)).value();
    EXPECT_EQ(memo->total_num_tokens(), 0u);
    EXPECT_EQ(memo->terms().num_terms(), 0u);
    // The error already comes from building the weight, before any segment is searched, so a query
    // on an unindexed field does not pass as one with zero hits.
    auto refused = TermQuery(Term::from_field_text(kMemo, "x"), IndexRecordOption::Basic)
                       .weight(ScoringMode::disabled_from_searcher(searcher));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), LumidexError::Kind::SchemaError);
    EXPECT_EQ(refused.error().text(), "Field \"memo\" is not indexed.");

    // Options are capped by what the field was indexed with.
    auto note = std::move(reader.inverted_index(kNote)).value();
    EXPECT_EQ(note->record_option(), IndexRecordOption::WithFreqs);
    // Both calls must return the same object, so the reader keeps the inverted index of a field
    // once opened. The two temporary results live until the comparison ends, so equal addresses
    // cannot come from memory freed and used again.
    EXPECT_EQ(std::move(reader.inverted_index(kTitle)).value().get(), std::move(reader.inverted_index(kTitle)).value().get());
}

TEST(SearcherTest, StoredDocumentsFastFieldsAndFieldNorms) {
    Folder f;
    f.write({three_docs()});
    auto searcher = std::move(f.searcher()).value();
    const SegmentReader& reader = searcher.segment_reader(0);
    const char* titles[] = {"a b", "a a c", "b c d e"};
    for (DocId d = 0; d < 3; ++d) {
        auto doc = std::move(searcher.doc(DocAddress{0, d})).value();
        ASSERT_NE(doc.get_first(kTitle), nullptr);
        EXPECT_EQ(*doc.get_first(kTitle)->as_text(), titles[d]);
        // The ids were given in writing order, so the stored id of each document equals its doc
        // id.
        EXPECT_EQ(doc.get_first(kId)->as_i64(), std::optional<int64_t>(d));
    }

    auto lenient = std::move(reader.fast_fields().u64_lenient_column("id")).value();
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(lenient->second, columnar::ColumnType::I64);
    // The lenient column hands out u64 values whatever the real type is, so the expected ids go
    // through the same i64_to_u64 mapping before they are compared.
    for (DocId d = 0; d < 3; ++d) EXPECT_EQ(lenient->first.values->get_val(d), i64_to_u64(d));
    // A column that does not exist is a success holding no value in the lenient lookup, while the
    // strict u64_column below turns it into an error.
    EXPECT_FALSE(std::move(reader.fast_fields().u64_lenient_column("nothing")).value().has_value());
    EXPECT_FALSE(std::move(reader.fast_fields().u64_lenient_column("title.x")).value().has_value());

    // "title" is in the schema but not fast, and "nothing" is not in the schema at all. Callers
    // get the same error kind and wording for both.
    for (const char* name : {"title", "nothing"}) {
        auto col = reader.fast_fields().u64_column(name);
        ASSERT_FALSE(col.ok());
        EXPECT_EQ(col.error().kind(), LumidexError::Kind::SchemaError);
        EXPECT_EQ(col.error().text(), "Field `" + std::string(name) + "` is missing or is not configured as a fast field.");
    }
    auto typed = std::move(reader.fast_fields().typed_column("id", columnar::ColumnType::I64)).value();
    EXPECT_EQ(typed.num_rows(), 3u);

    auto norms = std::move(reader.get_fieldnorms_reader(kTitle)).value();
    // Doc 2 is "b c d e", so its norm is its token count, 4.
    EXPECT_EQ(norms.fieldnorm(2), 4u);
    // The schema turns norms off for "note", so asking for them is a schema error and not a reader
    // full of zeros.
    auto none = reader.get_fieldnorms_reader(kNote);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), LumidexError::Kind::SchemaError);
    EXPECT_EQ(none.error().text(), "Field norm not found for field \"note\". Was the field set to record norm during indexing?");

    auto not_facet = reader.facet_reader("title");
    ASSERT_FALSE(not_facet.ok());
    EXPECT_EQ(not_facet.error().kind(), LumidexError::Kind::SchemaError);
    EXPECT_EQ(not_facet.error().text(), "`title` is not a facet field.`");
    // No document carried a facet: an empty column.
    auto tags = std::move(reader.facet_reader("tags")).value();
    EXPECT_EQ(tags.num_terms(), 0u);
}

TEST(SearcherTest, AliveSetsRestrictCountsButNotStatistics) {
    Folder f;
    std::vector<Doc> docs;
    // Odd documents hold "y", so it is in 1, 3, 5, 7 and 9. With 1, 4 and 7 deleted, 3, 5 and 9
    // remain: doc_freq stays 5 while the counts give 3.
    for (int i = 0; i < 10; ++i) docs.push_back({i % 2 ? "x y" : "x", i});
    auto segments = f.write({docs});
    // Docs 1, 4 and 7 deleted.
    auto alive = bitpacker::BitSet::with_max_value_and_full(10);
    for (uint32_t d : {1u, 4u, 7u}) alive.remove(d);
    auto set = std::move(bitpacker::AliveBitSet::open(OwnedBytes(bitpacker::serialize_alive_bitset(alive)))).value();
    auto reader = std::move(SegmentReader::open_with_custom_alive_set(segments[0], set)).value();
    EXPECT_EQ(reader.max_doc(), 10u);
    EXPECT_EQ(reader.num_docs(), 7u);
    EXPECT_EQ(reader.doc_ids_alive(), (std::vector<DocId>{0, 2, 3, 5, 6, 8, 9}));
    std::vector<SegmentReader> readers;
    readers.push_back(reader);
    // The folder helper builds the generation from these very readers, so the segment check in
    // Searcher::create holds for readers opened with a custom alive set as well.
    auto searcher = std::move(f.searcher(std::move(readers))).value();
    // Statistics keep counting deleted documents, so the total stays 10 although only 7 documents
    // are alive.
    EXPECT_EQ(*searcher.total_num_docs(), 10u);
    EXPECT_EQ(*searcher.doc_freq(title_term("y")), 5u);
    EXPECT_EQ(*AllQuery().count(searcher), 7u);
    TermQuery y(title_term("y"), IndexRecordOption::WithFreqs);
    EXPECT_EQ(*y.count(searcher), 3u);
    EXPECT_EQ(*searcher.search(y, Count{}), 3u);
    auto top = std::move(searcher.search(y, TopDocs::with_limit(10))).value();
    std::vector<DocId> hits;
    for (const auto& h : top) hits.push_back(h.second.doc_id);
    // The three hits have the same title and so the same score. Sorting by doc id keeps the test
    // from depending on how ties are ordered.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<DocId>{3, 5, 9}));
}

TEST(SearcherTest, SearcherOverNoSegment) {
    Folder f;
    // Nothing was written, so the searcher opens on an index with no segments. Sums must be 0, and
    // collectors must merge an empty list of fruits into an empty result without an error.
    auto searcher = std::move(f.searcher()).value();
    EXPECT_TRUE(searcher.segment_readers().empty());
    EXPECT_EQ(*searcher.total_num_docs(), 0u);
    EXPECT_EQ(*searcher.doc_freq(title_term("a")), 0u);
    TermQuery a(title_term("a"), IndexRecordOption::WithFreqs);
    EXPECT_EQ(*searcher.search(a, Count{}), 0u);
    EXPECT_TRUE(std::move(searcher.search(a, TopDocs::with_limit(3))).value().empty());
    auto facets = FacetCollector::for_field("tags");
    facets.add_facet(Facet::from_text("/tag").value());
    EXPECT_TRUE(std::move(searcher.search(AllQuery(), facets)).value().counts().empty());
}

TEST(SearcherTest, DeleteFilesAndCustomAliveSets) {
    Folder f;
    auto segs = f.write({ten_docs()});
    // Starts from a full set of ten, matching ten_docs(), and takes out the dead ones, so the
    // lists in this test name deleted documents, not alive ones.
    auto alive_of = [](std::vector<uint32_t> dead) {
        auto b = bitpacker::BitSet::with_max_value_and_full(10);
        for (auto d : dead) b.remove(d);
        return b;
    };
    // A delete record with no deleted document: no file is read, the opstamp shows.
    auto none = std::move(SegmentReader::open(segs[0].with_delete_meta(0, 7))).value();
    EXPECT_EQ(none.delete_opstamp(), std::optional<Opstamp>(7));
    EXPECT_EQ(none.alive_bitset(), nullptr);
    EXPECT_EQ(none.num_docs(), 10u);

    // A delete file of docs 1, 4, 7, then intersected with a custom set.
    Segment deleted = segs[0].with_delete_meta(3, 9);
    {
        // The file has to be written and terminated before the reader below opens it. Its name
        // depends on the delete record, so it is opened through `deleted` and not through segs[0].
        auto w = std::move(deleted.open_write(SegmentComponent::Delete)).value();
        const auto bytes = bitpacker::serialize_alive_bitset(alive_of({1, 4, 7}));
        ASSERT_TRUE(w.write_all(bytes.data(), bytes.size()).ok());
        ASSERT_TRUE(w.terminate().ok());
    }
    auto r = std::move(SegmentReader::open(deleted)).value();
    EXPECT_EQ(r.num_docs(), 7u);
    EXPECT_EQ(r.delete_opstamp(), std::optional<Opstamp>(9));
    auto custom = std::move(bitpacker::AliveBitSet::open(OwnedBytes(bitpacker::serialize_alive_bitset(alive_of({0, 1}))))).value();
    auto both = std::move(SegmentReader::open_with_custom_alive_set(deleted, custom)).value();
    // A document is alive only if both sets keep it. The dead ones are {1, 4, 7} and {0, 1},
    // together {0, 1, 4, 7}, so 10 - 4 = 6 remain; doc 1 is in both and counts once.
    EXPECT_EQ(both.num_docs(), 6u);
    EXPECT_EQ(both.doc_ids_alive(), (std::vector<DocId>{2, 3, 5, 6, 8, 9}));

    // The delete file named but missing.
    auto missing = SegmentReader::open(segs[0].with_delete_meta(2, 11));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), LumidexError::Kind::OpenReadError);
    EXPECT_NE(missing.error().to_string().find(".11.del"), std::string::npos) << missing.error().to_string();
}

TEST(SearcherTest, MissingPositionsAndShortPostingsSections) {
    Folder f;
    auto segs = f.write({three_docs()});
    // Removing the file after the write leaves meta.json and the other segment files in place, so
    // only the positions are gone.
    std::filesystem::remove(f.dir() / (segs[0].id().uuid_string() + ".pos"));
    // The reader opens; a field with postings then lacks its positions.
    auto reader = std::move(SegmentReader::open(segs[0])).value();
    auto title = reader.inverted_index(kTitle);
    ASSERT_FALSE(title.ok());
    EXPECT_EQ(title.error().kind(), LumidexError::Kind::DataCorruption);
    EXPECT_EQ(title.error().data_corruption()->comment,
              "Failed to open field \"title\"'s positions in the composite file. Has the schema been modified?");

    struct Case {
        std::vector<uint8_t> section;
        bool ok;
        uint64_t tokens;
    };
    // The section starts with the token count in eight bytes, low byte first. Five bytes or none
    // are too short and fail, while the eight bytes starting with 9 give 9 tokens, even with no
    // postings after them.
    const Case cases[] = {{{1, 2, 3, 4, 5}, false, 0}, {{9, 0, 0, 0, 0, 0, 0, 0}, true, 9}, {{}, false, 0}};
    for (const auto& c : cases) {
        auto inv = InvertedIndexReader::create(TermDictionary::empty(), FileSlice(c.section), FileSlice(),
                                               IndexRecordOption::Basic);
        ASSERT_EQ(inv.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(inv->total_num_tokens(), c.tokens);
        } else {
            // create() returns the plain I/O error, so its kind and message are read directly
            // here, without the LumidexError accessors used above.
            EXPECT_EQ(inv.error().kind, IoErrorKind::UnexpectedEof);
            EXPECT_EQ(inv.error().message, "failed to fill whole buffer");
        }
    }
}

}  // namespace
}  // namespace lumidex
