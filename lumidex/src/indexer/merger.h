// Several segments into one: the alive documents of the inputs, renumbered
// from 0 in one new order, with their field norms, postings, stored records
// and fast fields.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lumidex/src/indexer/segment_writer.h"
#include "lumidex/src/query/query.h"
#include "lumidex/src/segment/segment_reader.h"
#include "lumidex/sstable/sstable.h"

namespace lumidex {

// The dictionaries of several segments walked together, term by term in
// byte order, with (input, ordinal) for every input holding the term.
class TermDictionaryMerger {
public:
    explicit TermDictionaryMerger(std::vector<sstable::Streamer> streams);
    IoResult<bool> advance();
    Bytes key() const { return Bytes(key_); }
    const std::vector<std::pair<size_t, TermOrdinal>>& current() const { return current_; }

private:
    bool before(size_t a, size_t b) const;
    std::vector<sstable::Streamer> streams_;
    std::vector<size_t> heap_;
    std::vector<size_t> pending_;
    std::vector<uint8_t> key_;
    std::vector<std::pair<size_t, TermOrdinal>> current_;
};

enum class MappingKind { Stacked = 0, StackedWithDeletes = 1, Sorted = 2 };

struct MergedDocIdMapping {
    std::vector<DocAddress> new_to_old;
    std::vector<const AliveBitSet*> alive_bitsets;
    MappingKind kind = MappingKind::Stacked;
};

// The first gap is the first position; the buffer only grows.
std::span<const uint32_t> delta_encode_positions(std::vector<uint32_t>& gaps, std::span<const uint32_t> positions);

class Merger {
public:
    static constexpr uint64_t MAX_DOC_LIMIT = 1ULL << 31;
    static LumidexResult<Merger> open(Schema schema, IndexSettings settings, const std::vector<Segment>& segments);
    // The merged document count.
    LumidexResult<uint32_t> write(std::unique_ptr<SegmentSerializer> serializer) const;
    LumidexResult<MergedDocIdMapping> doc_id_mapping() const;
    // The smallest sort value a segment holds, from the column's statistics.
    static LumidexResult<std::pair<SegmentReader, uint64_t>> reader_with_min_sort_value(const IndexSortByField& sort,
                                                                                        SegmentReader reader);
    const std::vector<SegmentReader>& readers() const { return readers_; }
    uint32_t max_doc() const { return max_doc_; }

private:
    struct SortView;
    static LumidexResult<SortView> sort_field_view(const SegmentReader& reader, const IndexSortByField& sort);
    LumidexResult<void> write_fieldnorms(CompositeWrite& out, const MergedDocIdMapping& mapping) const;
    LumidexResult<void> write_postings_for_field(Field field, const std::optional<FieldNormReader>& norms,
                                                 const MergedDocIdMapping& mapping,
                                                 InvertedIndexSerializer& serializer) const;
    LumidexResult<void> write_storable_fields(StoreWriter& store, const MergedDocIdMapping& mapping) const;
    LumidexResult<void> write_fast_fields(common::Writer& out, const MergedDocIdMapping& mapping) const;

    IndexSettings settings_;
    Schema schema_;
    std::vector<SegmentReader> readers_;
    uint32_t max_doc_ = 0;
};

}  // namespace lumidex
