// BM25 (k1 1.2, b 0.75) in single precision, in one fixed operation order:
// the scores are ranked and compared with thresholds, so the order is part of
// the result. Also the block-max pair the postings writer stores per block.
#pragma once
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "lumidex/src/core/executor.h"

namespace lumidex {

class Bm25StatisticsProvider;
class Term;

// ln(((N - n) + 0.5) / (n + 0.5) + 1) in f32; n above N is a caller mistake.
float bm25_idf(uint64_t doc_freq, uint64_t num_docs);

class Bm25Weight {
public:
    // From collection statistics; every term belongs to one field.
    static LumidexResult<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics, const std::vector<Term>& terms);
    static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs, float average_fieldnorm);
    // `new`: weight and length cache from an idf explanation.
    static Bm25Weight create(Explanation idf_explain, float average_fieldnorm);
    Bm25Weight boost_by(float boost) const;

    float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
        const float tf = static_cast<float>(term_freq);
        return (tf / (cache_[fieldnorm_id] + tf)) * weight_;
    }
    // The score at the table's largest length and frequency. It does not
    // bound the scores of short fields (a frequency of a few at length 1
    // scores higher): pruning uses `score_bound`.
    float max_score() const;
    // No score of the term reaches past it: tf / (cache + tf) never passes 1.
    float score_bound() const { return weight_; }
    Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

    // tf / (tf + cache[id]): the part of the score that varies within a term.
    float tf_factor(uint8_t fieldnorm_id, uint32_t term_freq) const {
        const float tf = static_cast<float>(term_freq);
        return tf / (tf + cache_[fieldnorm_id]);
    }
    float weight() const { return weight_; }
    float average_fieldnorm() const { return average_fieldnorm_; }
    const Explanation& idf_explain() const { return idf_explain_; }

private:
    Explanation idf_explain_;
    float weight_ = 0;
    std::array<float, 256> cache_{};
    float average_fieldnorm_ = 0;
};

// tf / (tf + cache[id]) for a field length average, in the operation order of
// a weight made for that average: the factor the block pairs were chosen by.
float bm25_tf_factor(float average_fieldnorm, uint8_t fieldnorm_id, uint32_t term_freq);

// A bound on every score of a block from its stored pair. The pair was chosen
// under the segment's own length average; under another average a longer
// document with more occurrences can pass it, by at most the ratio of the
// averages. A frequency of 0 means no pair was stored.
float stored_block_bound(const Bm25Weight& weight, float segment_average_fieldnorm, uint8_t fieldnorm_id,
                         uint32_t term_freq);

// The (field norm id, term frequency) of a block's best-scoring document, ties
// to the later one; (0, 0) without a weight. The stored frequency is capped at 255.
std::pair<uint8_t, uint8_t> block_max_pair(const Bm25Weight* weight, const uint8_t* fieldnorm_ids,
                                           const uint32_t* term_freqs, size_t n);

}  // namespace lumidex
