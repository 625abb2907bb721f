// The query matching every document of a segment, the constant-score wrapper
// that turns any doc set into a scorer, and the doc set over a bit set's
// members.
#pragma once
#include <memory>
#include <string>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/src/query/query.h"

namespace lumidex {

template <class D>
class ConstScorer final : public Scorer {
public:
    ConstScorer(D docset, Score score) : docset_(std::move(docset)), score_(score) {}
    DocId advance() override { return docset_.advance(); }
    DocId seek(DocId target) override { return docset_.seek(target); }
    size_t fill_buffer(DocId* buffer, size_t len) override { return docset_.fill_buffer(buffer, len); }
    DocId doc() const override { return docset_.doc(); }
    uint32_t size_hint() const override { return docset_.size_hint(); }
    uint32_t count(const bitpacker::AliveBitSet& alive) override { return docset_.count(alive); }
    uint32_t count_including_deleted() override { return docset_.count_including_deleted(); }
    Score score() override { return score_; }
    D& docset() { return docset_; }

private:
    D docset_;
    Score score_;
};

// Every id below max_doc, deleted ones included.
class AllScorer final : public DocSet {
public:
    explicit AllScorer(uint32_t max_doc) : doc_(max_doc > 0 ? 0 : TERMINATED), max_doc_(max_doc) {}
    DocId advance() override {
        doc_ = (doc_ != TERMINATED && doc_ + 1 < max_doc_) ? doc_ + 1 : TERMINATED;
        return doc_;
    }
    DocId doc() const override { return doc_; }
    uint32_t size_hint() const override { return max_doc_; }

private:
    DocId doc_;
    uint32_t max_doc_;
};

class AllWeight final : public Weight {
public:
    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
    LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    // Counted straight over the ids and the alive set, without a scorer.
    LumidexResult<uint32_t> count(const SegmentReader& reader) const override;
};

class AllQuery final : public SearchQuery {
public:
    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<AllQuery>(); }
    std::string debug() const override { return "AllQuery"; }
    LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const override;
};

class BitSetDocSet final : public DocSet {
public:
    static BitSetDocSet from_bitset(bitpacker::BitSet bitset);
    DocId advance() override;
    DocId seek(DocId target) override;
    DocId doc() const override { return doc_; }
    uint32_t size_hint() const override { return size_hint_; }

private:
    explicit BitSetDocSet(bitpacker::BitSet b) : docs_(std::move(b)) {}
    // The lowest member in a word at or after `from`, or the end.
    DocId first_from_bucket(uint32_t from);
    bitpacker::BitSet docs_;
    uint32_t cursor_bucket_ = 0;
    uint64_t cursor_tinyset_ = 0;
    DocId doc_ = TERMINATED;
    uint32_t size_hint_ = 0;
};

}  // namespace lumidex
