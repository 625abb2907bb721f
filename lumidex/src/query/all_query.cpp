/*
 * Builds a constant-score scan over a segment's ids and walks a bit set's members in ascending
 * order. The scan runs over the ids below `max_doc` with the boost as its score; the alive set is
 * consulted only when counting. The bit set walk keeps the members of the current word that it has
 * not yet returned in `cursor_tinyset_`, so whatever moves it must keep that word,
 * `cursor_bucket_` and `doc_` in step.
 */
#include "lumidex/src/query/all_query.h"

#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {
namespace {
using vellora::err;
}  // namespace

LumidexResult<BoxedScorer> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
    return BoxedScorer(std::make_unique<ConstScorer<AllScorer>>(AllScorer(reader.max_doc()), boost));
}

LumidexResult<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
    // Only the id range is tested, so a deleted document below `max_doc` still gets an
    // explanation.
    if (doc >= reader.max_doc()) return err(does_not_match(doc));
    return Explanation::make("AllQuery", 1.0f);
}

LumidexResult<uint32_t> AllWeight::count(const SegmentReader& reader) const {
    const auto* alive = reader.alive_bitset();
    // A null alive set is taken as no deletions. Otherwise 5 ids with one not alive count as 4.
    if (!alive) return reader.max_doc();
    uint32_t n = 0;
    for (DocId d = 0; d < reader.max_doc(); ++d) n += alive->is_alive(d) ? 1 : 0;
    return n;
}

LumidexResult<BoxedWeight> AllQuery::weight(const ScoringMode& mode) const {
    (void)mode;
    return BoxedWeight(std::make_unique<AllWeight>());
}

BitSetDocSet BitSetDocSet::from_bitset(bitpacker::BitSet bitset) {
    BitSetDocSet d(std::move(bitset));
    d.size_hint_ = static_cast<uint32_t>(d.docs_.len());
    d.doc_ = d.docs_.num_buckets() == 0 ? TERMINATED : d.first_from_bucket(0);
    return d;
}

DocId BitSetDocSet::first_from_bucket(uint32_t from) {
    auto b = from <= docs_.num_buckets() ? docs_.first_non_empty_bucket(from) : std::nullopt;
    if (!b) {
        doc_ = TERMINATED;
        return doc_;
    }
    cursor_bucket_ = *b;
    cursor_tinyset_ = docs_.tinyset(*b).bits;
    const uint32_t low = static_cast<uint32_t>(__builtin_ctzll(cursor_tinyset_));
    // Drops the bit just taken: bits 3 and 9 in word 1 give document 67 now and leave bit 9,
    // document 73, for the next `advance`.
    cursor_tinyset_ &= cursor_tinyset_ - 1;
    doc_ = 64 * cursor_bucket_ + low;
    return doc_;
}

DocId BitSetDocSet::advance() {
    if (doc_ == TERMINATED) return doc_;
    if (cursor_tinyset_ != 0) {
        const uint32_t low = static_cast<uint32_t>(__builtin_ctzll(cursor_tinyset_));
        cursor_tinyset_ &= cursor_tinyset_ - 1;
        doc_ = 64 * cursor_bucket_ + low;
        return doc_;
    }
    return first_from_bucket(cursor_bucket_ + 1);
}

DocId BitSetDocSet::seek(DocId target) {
    if (target >= docs_.max_value()) {
        doc_ = TERMINATED;
        return doc_;
    }
    if (doc_ >= target) return doc_;
    const uint32_t t = target / 64;
    if (t > cursor_bucket_) {
        cursor_bucket_ = t;
        // Masks off members below the target: 130 falls in word 2, bits 0 and 1 are dropped, and a
        // set bit 5 then gives 133.
        cursor_tinyset_ = docs_.tinyset(t).bits & (~0ULL << (target % 64));
        if (cursor_tinyset_ != 0) {
            const uint32_t low = static_cast<uint32_t>(__builtin_ctzll(cursor_tinyset_));
            cursor_tinyset_ &= cursor_tinyset_ - 1;
            doc_ = 64 * t + low;
            return doc_;
        }
        return first_from_bucket(t + 1);
    }
    while (doc_ < target) advance();
    return doc_;
}

}  // namespace lumidex
