/*
 * Computes the parts of a term's BM25 score and bounds for blocks of postings. The idf, multiplied
 * by K1+1, becomes the weight, and the length part of the denominator is tabulated for all 256
 * fieldnorm ids. block_max_pair() picks the posting with the largest factor in a block, and
 * stored_block_bound() turns such a pair into a score bound for a weight with a possibly different
 * average length.
 */
#include "lumidex/src/postings/bm25.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "lumidex/common/io_error.h"
#include "lumidex/src/fieldnorm/fieldnorm.h"

namespace lumidex {

namespace {
constexpr float kBm25K1 = 1.2f;
constexpr float kBm25B = 0.75f;
constexpr float kBm25K1Plus1 = 2.2f;
}  // namespace

float bm25_idf(uint64_t n, uint64_t num_docs) {
    // The subtraction below is unsigned and would wrap if `n` were larger.
    if (n > num_docs) common::panic(std::to_string(num_docs) + " >= " + std::to_string(n));
    const float x = (static_cast<float>(num_docs - n) + 0.5f) / (static_cast<float>(n) + 0.5f);
    // Adding 1 keeps the result positive even when every document has the term. For n = 1 of 3
    // documents: 2.5 / 1.5 = 1.667, and ln(2.667) is about 0.98.
    return std::log(x + 1.0f);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs, float average_fieldnorm) {
    const float idf = bm25_idf(doc_freq, total_num_docs);
    Explanation e = Explanation::make("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
    e.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
    e.add_const("N, total number of docs", static_cast<float>(total_num_docs));
    return create(std::move(e), average_fieldnorm);
}

Bm25Weight Bm25Weight::create(Explanation idf_explain, float average_fieldnorm) {
    Bm25Weight w;
    w.weight_ = idf_explain.value * kBm25K1Plus1;
    w.idf_explain_ = std::move(idf_explain);
    w.average_fieldnorm_ = average_fieldnorm;
    for (size_t id = 0; id < 256; ++id) {
        const float len = static_cast<float>(FIELD_NORMS_TABLE[id]);
        // A field of exactly average length gets (0.75 + 0.25) * 1.2 = 1.2; longer fields get
        // more, which lowers their factor.
        w.cache_[id] = ((len * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
    }
    return w;
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
    Bm25Weight w = *this;
    w.weight_ = weight_ * boost;
    return w;
}

float Bm25Weight::max_score() const { return score(255, FIELD_NORMS_TABLE[255]); }

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float factor = tf_factor(fieldnorm_id, term_freq);
    Explanation root = Explanation::make("TermQuery, product of...", weight_ * factor);
    root.add_const("(K1+1)", kBm25K1Plus1);
    root.add_detail(idf_explain_);
    Explanation tf = Explanation::make("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
    tf.add_const("freq, occurrences of term within document", static_cast<float>(term_freq));
    tf.add_const("k1, term saturation parameter", kBm25K1);
    tf.add_const("b, length normalization parameter", kBm25B);
    tf.add_const("dl, length of field", static_cast<float>(id_to_fieldnorm(fieldnorm_id)));
    tf.add_const("avgdl, average length of field", average_fieldnorm_);
    root.add_detail(std::move(tf));
    return root;
}

float bm25_tf_factor(float average_fieldnorm, uint8_t fieldnorm_id, uint32_t term_freq) {
    const float len = static_cast<float>(FIELD_NORMS_TABLE[fieldnorm_id]);
    const float cache = ((len * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
    const float tf = static_cast<float>(term_freq);
    return tf / (tf + cache);
}

float stored_block_bound(const Bm25Weight& weight, float segment_average, uint8_t fieldnorm_id, uint32_t term_freq) {
    // A zero frequency, as block_max_pair() returns without a weight or postings, says nothing
    // about the block, so the general bound is used. The negated comparison also catches a NaN
    // average.
    if (term_freq == 0 || !(segment_average > 0.0f)) return weight.score_bound();
    // A larger average shrinks the length part of the denominator, so a factor can grow by at most
    // the quotient of the averages: 12 against 10 gives 1.2. With a smaller or equal average no
    // factor grows, and 1 is enough.
    const float ratio = weight.average_fieldnorm() > segment_average ? weight.average_fieldnorm() / segment_average : 1.0f;
    // The margin covers the rounding of both factors.
    const float factor = bm25_tf_factor(segment_average, fieldnorm_id, term_freq) * ratio * 1.00001f;
    return factor >= 1.0f ? weight.score_bound() : std::max(weight.score(fieldnorm_id, term_freq), factor * weight.weight());
}

std::pair<uint8_t, uint8_t> block_max_pair(const Bm25Weight* weight, const uint8_t* ids, const uint32_t* tfs,
                                           size_t n) {
    if (!weight || n == 0) return {0, 0};
    size_t best = 0;
    float best_factor = weight->tf_factor(ids[0], tfs[0]);
    for (size_t i = 1; i < n; ++i) {
        const float f = weight->tf_factor(ids[i], tfs[i]);
        // On a tie the later posting wins, since only a strictly larger best is kept.
        if (best_factor > f) continue;
        best = i;
        best_factor = f;
    }
    // The frequency must fit one byte, so 300 becomes 255.
    return {ids[best], static_cast<uint8_t>(tfs[best] < 255 ? tfs[best] : 255)};
}

}  // namespace lumidex
