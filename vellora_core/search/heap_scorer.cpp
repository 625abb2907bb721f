#include "vellora_core/search/heap_scorer.h"

#include <algorithm>

namespace vellora::core::search {

namespace {

// Heap order: the smallest doc on top; for one doc the larger score first.
// A score that does not compare (NaN) counts as the larger.
struct HeapLower {
    template <class E>
    bool operator()(const E& a, const E& b) const {
        if (a.doc != b.doc) return a.doc > b.doc;
        return a.score < b.score;
    }
};

}  // namespace

void HeapScorer::push(lumidex::DocId doc, lumidex::Score score) {
    heap_.push_back(Entry{doc, score});
    std::push_heap(heap_.begin(), heap_.end(), HeapLower{});
}

void HeapScorer::pop_top() {
    std::pop_heap(heap_.begin(), heap_.end(), HeapLower{});
    heap_.pop_back();
}

lumidex::DocId HeapScorer::advance() {
    if (!heap_.empty()) pop_top();
    return doc();
}

lumidex::DocId HeapScorer::doc() const { return heap_.empty() ? lumidex::TERMINATED : heap_.front().doc; }

std::uint32_t HeapScorer::count(const lumidex::bitpacker::AliveBitSet& alive) {
    std::uint32_t n = 0;
    while (!heap_.empty()) {
        if (alive.is_alive(heap_.front().doc)) ++n;
        pop_top();
    }
    return n;
}

lumidex::Score HeapScorer::score() {
    if (heap_.empty()) lumidex::common::panic("The HeapScorer is empty");
    return heap_.front().score;
}

}  // namespace vellora::core::search
