// How every query is evaluated: a `SearchQuery` makes a `Weight` for a
// scoring mode, the weight makes a `Scorer` per segment, and a scorer is a
// doc set that can score its current document. Concrete types are found again
// through RTTI (`dynamic_cast`).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumidex/src/core/executor.h"
#include "lumidex/src/postings/postings.h"
#include "lumidex/src/schema/schema.h"
#include "lumidex/src/schema/term.h"

namespace lumidex {

class SegmentReader;

using SegmentOrdinal = uint32_t;

struct DocAddress {
    SegmentOrdinal segment_ord = 0;
    DocId doc_id = 0;
    auto operator<=>(const DocAddress&) const = default;
};

// Collection statistics for BM25; the searcher sums them over its segments.
class Bm25StatisticsProvider {
public:
    virtual ~Bm25StatisticsProvider() = default;
    virtual LumidexResult<uint64_t> total_num_tokens(Field field) const = 0;
    virtual LumidexResult<uint64_t> total_num_docs() const = 0;
    virtual LumidexResult<uint64_t> doc_freq(const Term& term) const = 0;
};

// What queries ask of the searcher above them: its schema and its segments,
// and BM25's collection statistics.
class SearcherView : public Bm25StatisticsProvider {
public:
    virtual const Schema& schema() const = 0;
    virtual const std::vector<SegmentReader>& segment_readers() const = 0;
    virtual const SegmentReader& segment_reader(SegmentOrdinal ord) const = 0;
};

// Enabled: scores wanted, statistics from `statistics`. Disabled: weights
// need only the schema. Holds references for the length of one search.
class ScoringMode {
public:
    static ScoringMode enabled_from_searcher(const SearcherView& searcher);
    static ScoringMode enabled(const Bm25StatisticsProvider& statistics, const SearcherView& searcher);
    static ScoringMode disabled_from_searcher(const SearcherView& searcher);
    static ScoringMode disabled_from_schema(Schema schema);

    bool is_scoring_enabled() const { return statistics_ != nullptr; }
    const Schema& schema() const { return schema_; }
    const Bm25StatisticsProvider* statistics() const { return statistics_; }
    const SearcherView* searcher() const { return searcher_; }

private:
    ScoringMode(Schema s, const Bm25StatisticsProvider* st, const SearcherView* se)
        : schema_(std::move(s)), statistics_(st), searcher_(se) {}
    Schema schema_;
    const Bm25StatisticsProvider* statistics_;
    const SearcherView* searcher_;
};

class Scorer : public DocSet {
public:
    virtual Score score() = 0;
};
using BoxedScorer = std::unique_ptr<Scorer>;

using DocScoreCallback = std::function<void(DocId, Score)>;
using DocCallback = std::function<void(DocId)>;
// Gets a document scoring above the threshold, answers the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

// Built once per search and shared read-only by the segments' tasks.
class Weight {
public:
    virtual ~Weight() = default;
    virtual LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const = 0;
    virtual LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
    // Alive documents that match.
    virtual LumidexResult<uint32_t> count(const SegmentReader& reader) const;
    virtual LumidexResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const;
    virtual LumidexResult<void> for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const;
    virtual LumidexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                                 const PruningCallback& callback) const;
};
using BoxedWeight = std::unique_ptr<Weight>;

// The loops every weight starts from, over a scorer already built.
void for_each_scorer(Scorer& scorer, const DocScoreCallback& callback);
void for_each_pruning_scorer(Scorer& scorer, Score threshold, const PruningCallback& callback);

class SearchQuery {
public:
    virtual ~SearchQuery() = default;
    virtual std::unique_ptr<SearchQuery> box_clone() const = 0;
    virtual std::string debug() const = 0;
    virtual LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const = 0;
    // The weight's explanation with scoring enabled by the searcher.
    virtual LumidexResult<Explanation> explain(const SearcherView& searcher, DocAddress address) const;
    // Alive matches over every segment, with scoring disabled.
    virtual LumidexResult<uint64_t> count(const SearcherView& searcher) const;
    // Each term of the query, with whether it needs positions.
    virtual void query_terms(const std::function<void(const Term&, bool)>& visitor) const { (void)visitor; }
};
using BoxedQuery = std::unique_ptr<SearchQuery>;

// "Document #(doc) does not match".
LumidexError does_not_match(DocId doc);

}  // namespace lumidex
