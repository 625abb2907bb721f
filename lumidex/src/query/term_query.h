// The leaf query: one term, scored with BM25. Its weight answers counts from
// the term dictionary when it can, and its pruning loop skips whole blocks
// whose best possible score cannot beat the threshold.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "lumidex/src/postings/bm25.h"
#include "lumidex/src/query/query.h"
#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {

class TermScorer final : public Scorer {
public:
    // `segment_average`: the field's length average in the segment, which its
    // stored block pairs were chosen under (0 when unknown: blocks are then
    // bounded by `max_score` alone).
    TermScorer(SegmentPostings postings, FieldNormReader fieldnorm_reader, Bm25Weight similarity_weight,
               float segment_average = 0.0f)
        : postings_(std::move(postings)),
          norms_(std::move(fieldnorm_reader)),
          weight_(std::move(similarity_weight)),
          segment_average_(segment_average) {}

    DocId advance() override { return postings_.advance(); }
    DocId seek(DocId target) override { return postings_.seek(target); }
    DocId doc() const override { return postings_.doc(); }
    uint32_t size_hint() const override { return postings_.size_hint(); }
    Score score() override { return weight_.score(norms_.fieldnorm_id(doc()), postings_.term_freq()); }

    uint32_t term_freq() const { return postings_.term_freq(); }
    uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }
    Explanation explain() const { return weight_.explain(norms_.fieldnorm_id(doc()), postings_.term_freq()); }
    // Bounds every score of the term: what block-WAND may skip against.
    Score max_score() const { return weight_.score_bound(); }
    Score block_max_score() { return postings_.block_cursor().block_max_score(norms_, weight_, segment_average_); }
    // Bounds the scores of the documents still ahead, tighter than `max_score`.
    Score remaining_max_score() const {
        return postings_.block_cursor().remaining_max_score(norms_, weight_, segment_average_);
    }
    DocId last_doc_in_block() { return postings_.block_cursor().skip_reader().last_doc_in_block(); }
    void shallow_seek(DocId target) { postings_.block_cursor().shallow_seek(target); }
    FreqReadingOption freq_reading_option() { return postings_.block_cursor().freq_reading_option(); }
    // Scores the loaded block's documents from the current one up to `last`
    // in one pass: stands on the first whose score `pass` accepts and returns
    // true, or else stands past them all and returns false.
    template <class Pass>
    bool advance_to_passing(DocId last, const Pass& pass) {
        const BlockSegmentPostings& b = postings_.block_cursor();
        const DocId* docs = b.docs();
        const uint32_t* freqs = b.freqs();
        const size_t len = b.block_len();
        const size_t start = postings_.block_offset();
        size_t i = start;
        for (; i < len && docs[i] <= last; ++i) {
            if (pass(weight_.score(norms_.fieldnorm_id(docs[i]), freqs[i]))) {
                postings_.move_within_block(i);
                return true;
            }
        }
        if (i == start) return false;
        postings_.move_within_block(i - 1);
        postings_.advance();
        return false;
    }
    SegmentPostings& postings() { return postings_; }
    const FieldNormReader& fieldnorm_reader() const { return norms_; }
    const Bm25Weight& similarity_weight() const { return weight_; }

private:
    SegmentPostings postings_;
    FieldNormReader norms_;
    Bm25Weight weight_;
    float segment_average_;
};

class TermWeight final : public Weight {
public:
    TermWeight(Bm25Weight weight, Term term, IndexRecordOption option, bool scoring_enabled)
        : similarity_weight_(std::move(weight)), term_(std::move(term)), option_(option), scoring_enabled_(scoring_enabled) {}

    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
    LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    LumidexResult<uint32_t> count(const SegmentReader& reader) const override;
    LumidexResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const override;
    LumidexResult<void> for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const override;
    LumidexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                         const PruningCallback& callback) const override;
    LumidexResult<std::unique_ptr<TermScorer>> term_scorer(const SegmentReader& reader, Score boost) const;

    const Term& term() const { return term_; }
    IndexRecordOption index_record_option() const { return option_; }
    bool scoring_enabled() const { return scoring_enabled_; }
    const Bm25Weight& similarity_weight() const { return similarity_weight_; }

private:
    Bm25Weight similarity_weight_;
    Term term_;
    IndexRecordOption option_;
    bool scoring_enabled_;
};

class TermQuery final : public SearchQuery {
public:
    TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}
    const Term& term() const { return term_; }

    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<TermQuery>(*this); }
    std::string debug() const override { return "TermQuery(" + term_.debug() + ")"; }
    LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const override;
    LumidexResult<TermWeight> specialized_weight(const ScoringMode& mode) const;
    void query_terms(const std::function<void(const Term&, bool)>& visitor) const override { visitor(term_, false); }

private:
    Term term_;
    IndexRecordOption option_;
};

// The best score the pivot could reach: each scorer's skip data moved to the
// block that can hold the pivot (nothing decoded), its block maximum added
// to `start` in list order.
Score block_max_score_sum(const std::vector<TermScorer*>& scorers, DocId pivot, Score start);

// Single-scorer block-WAND: calls back only for documents scoring above the
// threshold, skipping blocks whose maximum is below it undecoded.
void block_wand_single_scorer(TermScorer& scorer, Score threshold, const PruningCallback& callback);

}  // namespace lumidex
