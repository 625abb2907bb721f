// Building one new segment in memory: each document's values become terms
// with postings recorders, field norms, fast-field values and a stored
// record; `finalize` writes the segment's files.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumidex/src/fastfield/fast_fields_writer.h"
#include "lumidex/src/index/index.h"
#include "lumidex/src/index/index_meta.h"
#include "lumidex/src/postings/postings_writer.h"
#include "lumidex/src/store/store.h"

namespace lumidex {

struct AddOperation {
    Opstamp opstamp = 0;
    Document document;
};

namespace detail {
// Every value must fit its field before anything of the document is
// recorded: the indexed kinds, the fast columns' types, facets, and JSON
// objects whose member paths a fast field cannot name as columns.
LumidexResult<void> check_document(const Schema& schema, const Document& doc);
}  // namespace detail

// The largest 2^k buckets (10 <= k <= 19) with 16 * 2^k below a third of the budget.
LumidexResult<size_t> initial_table_size(uint64_t per_thread_memory_budget);

// The ".store", ".fast", ".fieldnorm", ".term", ".idx" and ".pos" writers of a new segment.
class SegmentSerializer {
public:
    static LumidexResult<std::unique_ptr<SegmentSerializer>> for_segment(const Segment& segment, bool is_in_merge);
    StoreWriter& store() { return *store_; }
    common::Writer& fast_fields() { return *fast_; }
    CompositeWrite* fieldnorms() { return fieldnorms_.get(); }
    InvertedIndexSerializer& postings() { return *postings_; }
    const Segment& segment() const { return segment_; }
    // Field norms closed already by their writer are not closed again.
    LumidexResult<void> close(bool fieldnorms_closed);
    void replace_store(StoreWriter store) { store_ = std::make_unique<StoreWriter>(std::move(store)); }
    StoreWriter take_store() { return std::move(*store_); }

private:
    explicit SegmentSerializer(Segment s) : segment_(std::move(s)) {}
    Segment segment_;
    std::unique_ptr<StoreWriter> store_;
    std::unique_ptr<FileWriter> fast_;
    std::unique_ptr<CompositeWrite> fieldnorms_;
    std::unique_ptr<InvertedIndexSerializer> postings_;
};

class SegmentWriter {
public:
    static LumidexResult<SegmentWriter> for_segment(uint64_t memory_budget, Segment segment);
    SegmentWriter(SegmentWriter&&) noexcept = default;
    SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

    // A document that does not fit the schema is refused whole: no opstamp,
    // term, norm or fast value of it stays behind, and the writer goes on.
    LumidexResult<void> add_document(AddOperation op);
    uint64_t mem_usage() const;
    uint32_t max_doc() const { return max_doc_; }
    size_t term_table_buckets() const { return ctx_->term_index.num_buckets(); }
    // Writes every file; the opstamps in the final document order.
    LumidexResult<std::vector<Opstamp>> finalize() &&;

private:
    SegmentWriter() = default;
    LumidexResult<void> index_document(const Document& doc);
    uint32_t max_doc_ = 0;
    std::unique_ptr<IndexingContext> ctx_;
    std::vector<std::unique_ptr<PostingsWriter>> postings_writers_;
    std::unique_ptr<SegmentSerializer> serializer_;
    std::unique_ptr<FastFieldsWriter> fast_fields_;
    std::unique_ptr<FieldNormsWriter> fieldnorms_;
    std::vector<Opstamp> doc_opstamps_;
    std::vector<std::optional<TextAnalyzer>> analyzers_;
    std::string term_buffer_;
    Schema schema_;
};

}  // namespace lumidex
