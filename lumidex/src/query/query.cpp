/*
 * Evaluates queries by the plain route: a scoring mode gives a weight, the weight gives a scorer
 * for one segment, and the loops here drain that scorer up to TERMINATED. The `Weight` bodies are
 * defaults that a concrete weight may override. An error from building a weight or scorer is
 * passed up before a callback sees a document of that segment.
 */
#include "lumidex/src/query/query.h"

#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {

ScoringMode ScoringMode::enabled_from_searcher(const SearcherView& searcher) {
    // The searcher goes in twice because it is also a statistics provider; a non-null statistics
    // pointer is what turns scoring on.
    return ScoringMode(searcher.schema(), &searcher, &searcher);
}
ScoringMode ScoringMode::enabled(const Bm25StatisticsProvider& statistics, const SearcherView& searcher) {
    return ScoringMode(searcher.schema(), &statistics, &searcher);
}
ScoringMode ScoringMode::disabled_from_searcher(const SearcherView& searcher) {
    return ScoringMode(searcher.schema(), nullptr, &searcher);
}
ScoringMode ScoringMode::disabled_from_schema(Schema schema) { return ScoringMode(std::move(schema), nullptr, nullptr); }

LumidexError does_not_match(DocId doc) {
    return LumidexError::of(LumidexError::Kind::InvalidArgument, "Document #(" + std::to_string(doc) + ") does not match");
}

void for_each_scorer(Scorer& scorer, const DocScoreCallback& callback) {
    // Starts at doc() because a scorer already stands on its first match; advancing first would
    // lose it.
    for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) callback(doc, scorer.score());
}

void for_each_pruning_scorer(Scorer& scorer, Score threshold, const PruningCallback& callback) {
    for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
        const Score s = scorer.score();
        // Strictly greater, so ties are dropped: at threshold 2.0 a score of 2.0 is passed over,
        // while 3.0 reaches the callback, whose answer becomes the new threshold.
        if (s > threshold) threshold = callback(doc, s);
    }
}

LumidexResult<uint32_t> Weight::count(const SegmentReader& reader) const {
    VL_TRY_ASSIGN(auto scorer, this->scorer(reader, 1.0f));
    // With an alive bitset, deleted documents have to be left out of the count.
    if (const auto* alive = reader.alive_bitset()) return scorer->count(*alive);
    return scorer->count_including_deleted();
}

LumidexResult<void> Weight::for_each(const SegmentReader& reader, const DocScoreCallback& callback) const {
    VL_TRY_ASSIGN(auto scorer, this->scorer(reader, 1.0f));
    for_each_scorer(*scorer, callback);
    return {};
}

LumidexResult<void> Weight::for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const {
    VL_TRY_ASSIGN(auto scorer, this->scorer(reader, 1.0f));
    for (DocId doc = scorer->doc(); doc != TERMINATED; doc = scorer->advance()) callback(doc);
    return {};
}

LumidexResult<void> Weight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                             const PruningCallback& callback) const {
    VL_TRY_ASSIGN(auto scorer, this->scorer(reader, 1.0f));
    for_each_pruning_scorer(*scorer, threshold, callback);
    return {};
}

LumidexResult<Explanation> SearchQuery::explain(const SearcherView& searcher, DocAddress address) const {
    VL_TRY_ASSIGN(auto w, weight(ScoringMode::enabled_from_searcher(searcher)));
    return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

LumidexResult<uint64_t> SearchQuery::count(const SearcherView& searcher) const {
    VL_TRY_ASSIGN(auto w, weight(ScoringMode::disabled_from_searcher(searcher)));
    // 64 bits wide, since the per-segment counts added to it are 32-bit.
    uint64_t total = 0;
    for (const auto& r : searcher.segment_readers()) {
        VL_TRY_ASSIGN(auto n, w->count(r));
        total += n;
    }
    return total;
}

}  // namespace lumidex
