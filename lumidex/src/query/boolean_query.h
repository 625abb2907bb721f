// Queries over queries: clauses that should, must or must not match, and a
// constant factor on one query's scores. A boolean query of should term
// clauses, or of must term clauses, collects its top hits through a pruned
// loop that passes over blocks whose bounds cannot beat the threshold.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumidex/src/query/query.h"
#include "lumidex/src/query/term_query.h"

namespace lumidex {

enum class Occur { Should = 0, Must = 1, MustNot = 2 };
const char* occur_name(Occur o);

class BooleanQuery final : public SearchQuery {
public:
    BooleanQuery() = default;
    explicit BooleanQuery(std::vector<std::pair<Occur, BoxedQuery>> subqueries) : subqueries_(std::move(subqueries)) {}
    BooleanQuery(const BooleanQuery& o);
    BooleanQuery& operator=(const BooleanQuery& o);
    BooleanQuery(BooleanQuery&&) noexcept = default;
    BooleanQuery& operator=(BooleanQuery&&) noexcept = default;

    // Every query a must clause, in the given order.
    static BooleanQuery intersection(std::vector<BoxedQuery> queries);
    const std::vector<std::pair<Occur, BoxedQuery>>& clauses() const { return subqueries_; }

    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<BooleanQuery>(*this); }
    std::string debug() const override;
    LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const override;
    void query_terms(const std::function<void(const Term&, bool)>& visitor) const override;

private:
    std::vector<std::pair<Occur, BoxedQuery>> subqueries_;
};

class BooleanWeight final : public Weight {
public:
    BooleanWeight(std::vector<std::pair<Occur, BoxedWeight>> weights, bool scoring_enabled)
        : weights_(std::move(weights)), scoring_enabled_(scoring_enabled) {}
    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
    LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    LumidexResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const override;
    LumidexResult<void> for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const override;
    LumidexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                         const PruningCallback& callback) const override;

    // One segment's clauses combined: either term scorers kept apart for
    // block-WAND, or one scorer.
    struct ClauseScorer {
        std::vector<std::unique_ptr<TermScorer>> term_union;
        BoxedScorer boxed;
        BoxedScorer into_boxed(bool sum) &&;
    };
    LumidexResult<ClauseScorer> complex_scorer(const SegmentReader& reader, Score boost, bool sum) const;

private:
    std::vector<std::pair<Occur, BoxedWeight>> weights_;
    bool scoring_enabled_;
};

class BoostQuery final : public SearchQuery {
public:
    BoostQuery(BoxedQuery query, Score boost) : query_(std::move(query)), boost_(boost) {}
    BoostQuery(const BoostQuery& o) : query_(o.query_->box_clone()), boost_(o.boost_) {}
    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<BoostQuery>(*this); }
    std::string debug() const override;
    LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const override;
    void query_terms(const std::function<void(const Term&, bool)>& visitor) const override { query_->query_terms(visitor); }

private:
    BoxedQuery query_;
    Score boost_;
};

class BoostWeight final : public Weight {
public:
    BoostWeight(BoxedWeight weight, Score boost) : weight_(std::move(weight)), boost_(boost) {}
    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override {
        return weight_->scorer(reader, boost * boost_);
    }
    LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

private:
    BoxedWeight weight_;
    Score boost_;
};

// Pruned loops over term scorers in clause order: each calls back, in doc
// order, every document whose summed score beats the threshold in force.
// Should clauses:
void block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold, const PruningCallback& callback);
// Must clauses, led by the rarest:
void block_max_intersection(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold,
                            const PruningCallback& callback);

// A float as the shortest decimal that reads back the same ("3", "0.5").
std::string score_text(Score v);

}  // namespace lumidex
