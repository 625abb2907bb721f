// What a search returns. A collector makes one segment collector per segment,
// which takes the matching (doc, score) pairs and harvests a fruit; the
// fruits of all segments are merged, in segment order, into the result.
// Boxed fruits are found again through RTTI.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumidex/src/query/query.h"
#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {

struct Fruit {
    virtual ~Fruit() = default;
};
using BoxedFruit = std::unique_ptr<Fruit>;

template <class T>
struct FruitOf final : Fruit {
    explicit FruitOf(T v) : value(std::move(v)) {}
    T value;
};

template <class T>
BoxedFruit box_fruit(T v) {
    return std::make_unique<FruitOf<T>>(std::move(v));
}
// The value of a boxed fruit of type T; another type is a caller mistake.
template <class T>
T unbox_fruit(BoxedFruit f) {
    auto* typed = dynamic_cast<FruitOf<T>*>(f.get());
    if (!typed) common::panic("Failed to downcast collector fruit.");
    return std::move(typed->value);
}

class SegmentCollector {
public:
    virtual ~SegmentCollector() = default;
    virtual void collect(DocId doc, Score score) = 0;
    virtual BoxedFruit harvest() = 0;
};
using BoxedSegmentCollector = std::unique_ptr<SegmentCollector>;

class Collector {
public:
    virtual ~Collector() = default;
    virtual LumidexResult<BoxedSegmentCollector> for_segment(SegmentOrdinal ord, const SegmentReader& reader) const = 0;
    virtual bool requires_scoring() const = 0;
    virtual LumidexResult<BoxedFruit> merge_fruits(std::vector<BoxedFruit> fruits) const = 0;
    // Feeds the weight's matches to a new segment collector, alive documents only.
    virtual LumidexResult<BoxedFruit> collect_segment(const Weight& weight, SegmentOrdinal ord,
                                                      const SegmentReader& reader) const;
    // One search over every segment, run by `executor`: the fruits in segment order.
    virtual LumidexResult<std::vector<BoxedFruit>> collect_segments(const Weight& weight,
                                                                    const std::vector<SegmentReader>& readers,
                                                                    const Executor& executor) const;
};

using ScoredAddress = std::pair<Score, DocAddress>;

// The best hits by score, higher first, equal scores by lower address.
class TopDocs final : public Collector {
public:
    using FruitType = std::vector<ScoredAddress>;
    static TopDocs with_limit(size_t limit);
    TopDocs and_offset(size_t offset) const;
    size_t limit() const { return limit_; }
    size_t offset() const { return offset_; }

    LumidexResult<BoxedSegmentCollector> for_segment(SegmentOrdinal ord, const SegmentReader& reader) const override;
    bool requires_scoring() const override { return true; }
    LumidexResult<BoxedFruit> merge_fruits(std::vector<BoxedFruit> fruits) const override;
    // Fed through the weight's pruning loop: it passes on only documents
    // above the worst kept score, which the heap would refuse anyway.
    LumidexResult<BoxedFruit> collect_segment(const Weight& weight, SegmentOrdinal ord,
                                              const SegmentReader& reader) const override;
    // The segments of one search share a floor: the worst hit of any full
    // segment heap, below which no hit can reach the merged top hits.
    LumidexResult<std::vector<BoxedFruit>> collect_segments(const Weight& weight, const std::vector<SegmentReader>& readers,
                                                            const Executor& executor) const override;

    // limit + offset, saturating.
    size_t heap_capacity() const;

private:
    TopDocs(size_t limit, size_t offset) : limit_(limit), offset_(offset) {}
    LumidexResult<BoxedFruit> collect_above(const Weight& weight, SegmentOrdinal ord, const SegmentReader& reader,
                                            std::atomic<Score>& floor) const;
    size_t limit_;
    size_t offset_;
};

class Count final : public Collector {
public:
    using FruitType = uint64_t;
    LumidexResult<BoxedSegmentCollector> for_segment(SegmentOrdinal ord, const SegmentReader& reader) const override;
    bool requires_scoring() const override { return false; }
    LumidexResult<BoxedFruit> merge_fruits(std::vector<BoxedFruit> fruits) const override;
    LumidexResult<BoxedFruit> collect_segment(const Weight& weight, SegmentOrdinal ord,
                                              const SegmentReader& reader) const override;
};

// The merged fruits of the children of a `MultiCollector`, in their order.
struct MultiFruit {
    std::vector<BoxedFruit> child_fruits;
};

template <class C>
class FruitHandle {
public:
    // Takes the child's merged fruit out; taking it twice is a caller mistake.
    typename C::FruitType extract(MultiFruit& fruits) const {
        if (pos_ >= fruits.child_fruits.size() || !fruits.child_fruits[pos_]) {
            common::panic("the fruit was already taken");
        }
        return unbox_fruit<typename C::FruitType>(std::move(fruits.child_fruits[pos_]));
    }

private:
    friend class MultiCollector;
    explicit FruitHandle(size_t pos) : pos_(pos) {}
    size_t pos_;
};

class MultiCollector final : public Collector {
public:
    using FruitType = MultiFruit;
    template <class C>
    FruitHandle<C> add_collector(C collector) {
        collectors_.push_back(std::make_unique<C>(std::move(collector)));
        return FruitHandle<C>(collectors_.size() - 1);
    }
    LumidexResult<BoxedSegmentCollector> for_segment(SegmentOrdinal ord, const SegmentReader& reader) const override;
    bool requires_scoring() const override;
    LumidexResult<BoxedFruit> merge_fruits(std::vector<BoxedFruit> fruits) const override;

private:
    std::vector<std::unique_ptr<Collector>> collectors_;
};

struct FacetLess {
    bool operator()(const Facet& a, const Facet& b) const { return a.encoded_str() < b.encoded_str(); }
};

class FacetCounts {
public:
    using Map = std::map<Facet, uint64_t, FacetLess>;
    FacetCounts() = default;
    explicit FacetCounts(Map m) : counts_(std::move(m)) {}
    // The counted children of `facet`, in facet order.
    std::vector<std::pair<Facet, uint64_t>> get(const Facet& facet) const;
    const Map& counts() const { return counts_; }
    Map& counts() { return counts_; }

private:
    Map counts_;
};

// Hit counts per child facet, one level below each chosen facet.
class FacetCollector final : public Collector {
public:
    using FruitType = FacetCounts;
    static FacetCollector for_field(std::string field_name);
    // A facet that is an ancestor or a descendant of one already added is a
    // caller mistake.
    void add_facet(Facet facet);
    const std::set<Facet, FacetLess>& facets() const { return facets_; }

    LumidexResult<BoxedSegmentCollector> for_segment(SegmentOrdinal ord, const SegmentReader& reader) const override;
    bool requires_scoring() const override { return false; }
    LumidexResult<BoxedFruit> merge_fruits(std::vector<BoxedFruit> fruits) const override;

private:
    std::string field_name_;
    std::set<Facet, FacetLess> facets_;
};

}  // namespace lumidex
