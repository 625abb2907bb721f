/*
 * Opens one document store per segment reader, checks the readers against their generation and
 * packs everything into one shared, immutable state that copies of a searcher point to. Readers
 * and stores keep the same order, so a segment ordinal picks matching entries from both. A search
 * turns the query into a weight once, lets the collector run it over the segments and merges the
 * partial fruits. Collection statistics are sums over the segments, and the searcher passes itself
 * as their source unless the caller brings another.
 */
#include "lumidex/src/searcher/searcher.h"

namespace lumidex {
namespace {
using vellora::err;
}  // namespace

SearcherGeneration SearcherGeneration::from_segment_readers(const std::vector<SegmentReader>& readers,
                                                            uint64_t generation_id) {
    SearcherGeneration g;
    g.generation_id = generation_id;
    // Keyed by segment id, so the order of the readers does not matter, and a repeated id keeps
    // the last opstamp.
    for (const auto& r : readers) g.segments[r.segment_id()] = r.delete_opstamp();
    return g;
}

LumidexResult<Searcher> Searcher::create(Schema schema, Index index, std::vector<SegmentReader> segment_readers,
                                         SearcherGeneration generation, size_t doc_store_cache_num_blocks) {
    // Only the segment maps are compared, so the id 0 given here has no effect. The same segment
    // with another delete opstamp is a mismatch too, and panics instead of returning an error.
    if (SearcherGeneration::from_segment_readers(segment_readers, 0).segments != generation.segments) {
        common::panic("Set of segments referenced by this Searcher and its SearcherGeneration must match");
    }
    std::vector<StoreReader> stores;
    stores.reserve(segment_readers.size());
    for (const auto& r : segment_readers) {
        auto s = StoreReader::open(r.store_file(), doc_store_cache_num_blocks);
        if (!s.ok()) {
            IoError e = std::move(s).error();
            e.message = r.store_file_name() + ": " + e.message;
            return err(LumidexError::from_io_error(std::move(e)));
        }
        stores.push_back(std::move(s).value());
    }
    return Searcher(std::make_shared<const Inner>(Inner{std::move(index), std::move(schema), std::move(segment_readers),
                                                        std::move(stores), std::move(generation), nullptr}));
}

LumidexResult<Searcher> Searcher::create(Schema schema, Index index, std::vector<SegmentReader> segment_readers,
                                         std::shared_ptr<const SearcherGeneration> tracked,
                                         size_t doc_store_cache_num_blocks) {
    VL_TRY_ASSIGN(auto s, create(std::move(schema), std::move(index), std::move(segment_readers), *tracked,
                                 doc_store_cache_num_blocks));
    // The shared state is const, so it is copied to add the tracked handle. `tracked` must not be
    // null, as its generation was read above.
    auto inner = std::make_shared<Inner>(*s.inner_);
    inner->tracked = std::move(tracked);
    return Searcher(std::move(inner));
}

const SegmentReader& Searcher::segment_reader(SegmentOrdinal ord) const {
    if (ord >= inner_->segment_readers.size()) common::panic("segment ordinal out of range");
    return inner_->segment_readers[ord];
}

LumidexResult<Document> Searcher::doc(DocAddress address) const {
    if (address.segment_ord >= inner_->store_readers.size()) common::panic("segment ordinal out of range");
    auto doc = inner_->store_readers[address.segment_ord].get(address.doc_id);
    if (!doc.ok()) return vellora::err(with_file_name(std::move(doc).error(), inner_->segment_readers[address.segment_ord].store_file_name()));
    return doc;
}

LumidexResult<uint64_t> Searcher::total_num_tokens(Field field) const {
    uint64_t total = 0;
    for (const auto& r : inner_->segment_readers) {
        VL_TRY_ASSIGN(auto inv, r.inverted_index(field));
        total += inv->total_num_tokens();
    }
    return total;
}

LumidexResult<uint64_t> Searcher::total_num_docs() const {
    uint64_t total = 0;
    // max_doc still counts deleted documents: a segment of 10 with 3 deleted adds 10.
    for (const auto& r : inner_->segment_readers) total += r.max_doc();
    return total;
}

LumidexResult<uint64_t> Searcher::doc_freq(const Term& term) const {
    uint64_t total = 0;
    for (const auto& r : inner_->segment_readers) {
        VL_TRY_ASSIGN(auto inv, r.inverted_index(term.field()));
        VL_TRY_ASSIGN(auto n, inv->doc_freq(term));
        total += n;
    }
    return total;
}

LumidexResult<BoxedFruit> Searcher::search_boxed(const SearchQuery& query, const Collector& collector) const {
    return search_with_statistics_provider_boxed(query, collector, *this);
}

LumidexResult<BoxedFruit> Searcher::search_with_statistics_provider_boxed(const SearchQuery& query,
                                                                          const Collector& collector,
                                                                          const Bm25StatisticsProvider& statistics) const {
    // The given statistics matter only if the collector asks for scores; otherwise the mode is
    // built from the searcher alone.
    const ScoringMode mode = collector.requires_scoring() ? ScoringMode::enabled(statistics, *this)
                                                          : ScoringMode::disabled_from_searcher(*this);
    auto executor = inner_->index.search_executor();
    VL_TRY_ASSIGN(auto weight, query.weight(mode));
    VL_TRY_ASSIGN(auto fruits, collector.collect_segments(*weight, inner_->segment_readers, *executor));
    return collector.merge_fruits(std::move(fruits));
}

}  // namespace lumidex
