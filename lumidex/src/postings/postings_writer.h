// Recording a segment's postings in memory: one term map for all fields (keys
// are whole term bytes) whose records hold each term's recorder, and one
// arena for the recorders' byte lists. At finalize the terms are sorted,
// split by field and replayed into the field serializers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumidex/src/postings/postings.h"
#include "lumidex/src/tokenizer/tokenizer.h"
#include "lumidex/stacker/arena_hashmap.h"

namespace lumidex {

// The longest token text indexed: with the 5-byte field and type header a
// plain term then fits the term map's 65,535-byte keys.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

enum class RecorderKind : uint8_t { DocId, TermFrequency, TfAndPosition };

// The record stored after each key of the term map.
struct RecorderRecord {
    stacker::ExpUnrolledLinkedList list;
    uint32_t current_doc = 0;
    uint32_t current_tf = 0;
    uint32_t term_doc_freq = 0;
};

struct IndexingContext {
    explicit IndexingContext(size_t table_capacity)
        : term_index(stacker::ArenaHashMap::with_capacity(table_capacity, sizeof(RecorderRecord))) {}
    stacker::ArenaHashMap term_index;
    stacker::MemoryArena arena;
    // The bucket table and the lists' arena; the keys' own arena is not counted.
    uint64_t mem_usage() const { return uint64_t{16} * term_index.num_buckets() + arena.mem_usage(); }
};

struct IndexingPosition {
    uint32_t num_tokens = 0;
    uint32_t end_position = 0;
};

// Old and new doc ids of a segment whose documents are re-sorted.
struct DocIdMapping {
    std::vector<uint32_t> new_to_old;
    std::vector<uint32_t> old_to_new;
    // Refuses an order that is not a permutation of 0..n-1.
    static IoResult<DocIdMapping> from_new_to_old(std::vector<uint32_t> new_to_old);
};

class PostingsWriter {
public:
    PostingsWriter(RecorderKind kind, bool json) : kind_(kind), json_(json) {}
    // One non-text value; JSON writers record it with the doc-id recorder.
    IoResult<void> subscribe(DocId doc, uint32_t position, Bytes term, IndexingContext& ctx);
    // Every token of one text value; `term_buffer` holds the term prefix.
    IoResult<void> index_text(DocId doc, TokenStream& tokens, std::string& term_buffer, IndexingContext& ctx,
                              IndexingPosition& position);
    // `terms` are this field's (term bytes, record address) in byte order.
    IoResult<void> serialize(const std::vector<stacker::ArenaHashMap::Entry>& terms, size_t begin, size_t end,
                             const IndexingContext& ctx, const DocIdMapping* mapping, FieldSerializer& out) const;
    uint64_t total_num_tokens() const { return total_num_tokens_ + json_non_text_tokens_; }
    RecorderKind kind() const { return kind_; }

private:
    IoResult<void> record(RecorderKind kind, DocId doc, uint32_t position, Bytes term, IndexingContext& ctx);
    RecorderKind kind_;
    bool json_;
    uint64_t total_num_tokens_ = 0;
    uint64_t json_non_text_tokens_ = 0;
};

// The writer each field gets, by its type and record option.
std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldType& type);

// Sorts every term of the context and writes each field's postings.
IoResult<void> serialize_postings(const IndexingContext& ctx,
                                  const std::vector<std::unique_ptr<PostingsWriter>>& writers,
                                  const std::vector<std::optional<FieldNormReader>>& norms, const Schema& schema,
                                  const DocIdMapping* mapping, InvertedIndexSerializer& out);

// A recorder's state after recording (for tests and replay).
RecorderRecord read_recorder(const IndexingContext& ctx, stacker::Addr addr);

}  // namespace lumidex
