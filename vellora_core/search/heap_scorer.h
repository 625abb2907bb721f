// A scorer over documents scored ahead of time: entries pushed in any order
// come out in document order. The fuzzy name and colour queries push each
// document at most once per segment, so entries are never merged here.
#pragma once

#include <cstdint>
#include <vector>

#include "lumidex/lumidex.h"

namespace vellora::core::search {

class HeapScorer final : public lumidex::Scorer {
public:
    HeapScorer() = default;
    void reserve(std::size_t n) { heap_.reserve(n); }
    void push(lumidex::DocId doc, lumidex::Score score);

    lumidex::DocId advance() override;
    lumidex::DocId doc() const override;
    std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(heap_.size()); }
    // Consumes the scorer.
    std::uint32_t count(const lumidex::bitpacker::AliveBitSet& alive) override;
    lumidex::Score score() override;

private:
    struct Entry {
        lumidex::DocId doc;
        lumidex::Score score;
    };
    void pop_top();
    std::vector<Entry> heap_;
};

}  // namespace vellora::core::search
