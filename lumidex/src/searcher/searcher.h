// An immutable view of an index's segments at one moment: a segment reader and
// a store reader per segment. Searches run against it, so they see the same
// segments from start to end; it gives BM25 its collection statistics.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "lumidex/src/collector/collector.h"
#include "lumidex/src/query/query.h"
#include "lumidex/src/segment/segment_reader.h"
#include "lumidex/src/store/store.h"

namespace lumidex {

struct SearcherGeneration {
    std::map<SegmentId, std::optional<Opstamp>> segments;
    uint64_t generation_id = 0;
    static SearcherGeneration from_segment_readers(const std::vector<SegmentReader>& readers, uint64_t generation_id);
};

class Searcher final : public SearcherView {
public:
    // `new`: the generation must name exactly the readers' segments.
    static LumidexResult<Searcher> create(Schema schema, Index index, std::vector<SegmentReader> segment_readers,
                                          SearcherGeneration generation, size_t doc_store_cache_num_blocks);
    // The same, holding the tracked generation: it stays listed in the
    // reader's inventory while any copy of the searcher lives.
    static LumidexResult<Searcher> create(Schema schema, Index index, std::vector<SegmentReader> segment_readers,
                                          std::shared_ptr<const SearcherGeneration> tracked,
                                          size_t doc_store_cache_num_blocks);

    const Schema& schema() const override { return inner_->schema; }
    const Index& index() const { return inner_->index; }
    const SearcherGeneration& generation() const { return inner_->generation; }
    const std::vector<SegmentReader>& segment_readers() const override { return inner_->segment_readers; }
    const SegmentReader& segment_reader(SegmentOrdinal ord) const override;
    LumidexResult<Document> doc(DocAddress address) const;

    LumidexResult<uint64_t> total_num_tokens(Field field) const override;
    LumidexResult<uint64_t> total_num_docs() const override;
    LumidexResult<uint64_t> doc_freq(const Term& term) const override;

    LumidexResult<BoxedFruit> search_boxed(const SearchQuery& query, const Collector& collector) const;
    LumidexResult<BoxedFruit> search_with_statistics_provider_boxed(const SearchQuery& query, const Collector& collector,
                                                                    const Bm25StatisticsProvider& statistics) const;
    template <class C>
    LumidexResult<typename C::FruitType> search(const SearchQuery& query, const C& collector) const {
        VL_TRY_ASSIGN(auto fruit, search_boxed(query, collector));
        return unbox_fruit<typename C::FruitType>(std::move(fruit));
    }
    template <class C>
    LumidexResult<typename C::FruitType> search_with_statistics_provider(const SearchQuery& query, const C& collector,
                                                                         const Bm25StatisticsProvider& statistics) const {
        VL_TRY_ASSIGN(auto fruit, search_with_statistics_provider_boxed(query, collector, statistics));
        return unbox_fruit<typename C::FruitType>(std::move(fruit));
    }

private:
    struct Inner {
        Index index;
        Schema schema;
        std::vector<SegmentReader> segment_readers;
        std::vector<StoreReader> store_readers;
        SearcherGeneration generation;
        std::shared_ptr<const SearcherGeneration> tracked;
    };
    explicit Searcher(std::shared_ptr<const Inner> i) : inner_(std::move(i)) {}
    std::shared_ptr<const Inner> inner_;
};

}  // namespace lumidex
