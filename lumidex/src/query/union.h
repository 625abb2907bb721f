// The scorers that combine other scorers: a windowed union (should and
// must-not clauses), a leapfrogging intersection (must clauses), an
// exclusion, and required documents with optional extra scores. Scores are
// summed (`sum` true) or every match scores 1.0 without asking the parts.
#pragma once
#include <array>
#include <memory>
#include <vector>

#include "lumidex/src/query/query.h"

namespace lumidex {

// The scorer of no document.
class EmptyScorer final : public Scorer {
public:
    DocId advance() override { return TERMINATED; }
    DocId seek(DocId) override { return TERMINATED; }
    size_t fill_buffer(DocId*, size_t) override { return 0; }
    DocId doc() const override { return TERMINATED; }
    uint32_t size_hint() const override { return 0; }
    uint32_t count(const bitpacker::AliveBitSet&) override { return 0; }
    uint32_t count_including_deleted() override { return 0; }
    Score score() override { return 0.0f; }
};

// Drains its parts into a window of 4096 document ids and pops them in order.
class Union final : public Scorer {
public:
    static constexpr uint32_t HORIZON = 4096;
    Union(std::vector<BoxedScorer> docsets, bool sum);
    DocId advance() override;
    DocId seek(DocId target) override;
    DocId doc() const override { return doc_; }
    uint32_t size_hint() const override;
    uint32_t count_including_deleted() override;
    Score score() override { return score_; }

private:
    bool refill();
    void remove_at(size_t i);
    std::vector<BoxedScorer> docsets_;
    std::array<uint64_t, 64> bitsets_{};
    std::vector<Score> scores_;
    size_t cursor_ = 64;
    uint32_t offset_ = 0;
    DocId doc_ = 0;
    Score score_ = 0.0f;
    bool sum_;
};

class Intersection final : public Scorer {
public:
    Intersection(BoxedScorer left, BoxedScorer right, std::vector<BoxedScorer> others)
        : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {}
    DocId advance() override;
    DocId seek(DocId target) override;
    DocId doc() const override { return left_->doc(); }
    uint32_t size_hint() const override { return left_->size_hint(); }
    Score score() override;

private:
    BoxedScorer left_, right_;
    std::vector<BoxedScorer> others_;
};

// Must clauses: empty for none, the scorer itself for one.
BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers);

class Exclusion final : public Scorer {
public:
    Exclusion(BoxedScorer underlying, BoxedScorer excluding);
    DocId advance() override;
    DocId seek(DocId target) override;
    DocId doc() const override { return underlying_->doc(); }
    uint32_t size_hint() const override { return underlying_->size_hint(); }
    Score score() override { return underlying_->score(); }

private:
    bool excluded(DocId d);
    BoxedScorer underlying_, excluding_;
};

class RequiredOptionalScorer final : public Scorer {
public:
    RequiredOptionalScorer(BoxedScorer required, BoxedScorer optional, bool sum)
        : required_(std::move(required)), optional_(std::move(optional)), sum_(sum) {}
    DocId advance() override {
        cached_ = false;
        return required_->advance();
    }
    DocId seek(DocId target) override {
        cached_ = false;
        return required_->seek(target);
    }
    DocId doc() const override { return required_->doc(); }
    uint32_t size_hint() const override { return required_->size_hint(); }
    Score score() override;

private:
    BoxedScorer required_, optional_;
    bool sum_;
    bool cached_ = false;
    Score score_cache_ = 0.0f;
};

}  // namespace lumidex
