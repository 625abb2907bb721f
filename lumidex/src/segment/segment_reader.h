// Read access to one committed segment: counts and alive set, one inverted
// index per field (opened on first use and kept), field norms, fast fields,
// facet columns and the store file.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/src/fastfield/fast_field_readers.h"
#include "lumidex/src/fieldnorm/fieldnorm.h"
#include "lumidex/src/index/index.h"
#include "lumidex/src/postings/postings.h"
#include "lumidex/src/schema/term.h"

namespace lumidex {

using bitpacker::AliveBitSet;

// The inverted index of one field of one segment.
class InvertedIndexReader {
public:
    // `new`: splits the token count off the postings section. The file names
    // go into the errors of damaged term ranges.
    static IoResult<InvertedIndexReader> create(TermDictionary terms, const FileSlice& postings_section,
                                                FileSlice positions_section, IndexRecordOption record_option,
                                                std::string postings_file = {}, std::string positions_file = {},
                                                std::string terms_file = {}, uint32_t max_doc = TERMINATED);
    static InvertedIndexReader empty(IndexRecordOption record_option);

    const TermDictionary& terms() const { return termdict_; }
    IndexRecordOption record_option() const { return record_option_; }
    uint64_t total_num_tokens() const { return total_num_tokens_; }

    // A range outside its section is `DataCorruption` naming the file, found
    // before anything is sliced.
    LumidexResult<SegmentPostings> read_postings_from_term_info(const TermInfo& info, IndexRecordOption option) const;
    LumidexResult<std::optional<SegmentPostings>> read_postings(const Term& term, IndexRecordOption option) const;
    // The term's documents (record option basic) into a cursor kept across
    // terms, with the same checks as above: a walk over many terms builds no
    // postings object per term.
    LumidexResult<void> reset_block_postings_from_term_info(const TermInfo& info, BlockSegmentPostings& block) const;
    // The term's documents below `max_doc` into `bits`, with the same checks.
    // A term in fewer documents than a block has only VInts: they are read
    // straight from its bytes. `block` serves the longer terms.
    LumidexResult<void> insert_term_docs(const TermInfo& info, BlockSegmentPostings& block, bitpacker::BitSet& bits,
                                         uint32_t max_doc) const;
    LumidexResult<std::optional<TermInfo>> get_term_info(const Term& term) const;
    // 0 for an absent term.
    LumidexResult<uint32_t> doc_freq(const Term& term) const;

private:
    LumidexResult<void> check_doc_range(const TermInfo& info) const;
    InvertedIndexReader(TermDictionary t, IndexRecordOption o) : termdict_(std::move(t)), record_option_(o) {}
    TermDictionary termdict_;
    FileSlice postings_file_slice_;
    FileSlice positions_file_slice_;
    IndexRecordOption record_option_;
    uint64_t total_num_tokens_ = 0;
    // A term in more documents than the segment holds is damaged.
    uint32_t max_doc_ = TERMINATED;
    std::string postings_file_, positions_file_, terms_file_;
};

class SegmentReader {
public:
    static LumidexResult<SegmentReader> open(const Segment& segment);
    // `custom_alive_set` further restricts the alive documents.
    static LumidexResult<SegmentReader> open_with_custom_alive_set(const Segment& segment,
                                                                   std::optional<AliveBitSet> custom_alive_set);

    SegmentId segment_id() const { return segment_id_; }
    std::optional<Opstamp> delete_opstamp() const { return delete_opstamp_; }
    uint32_t max_doc() const { return max_doc_; }
    uint32_t num_docs() const { return num_docs_; }
    const AliveBitSet* alive_bitset() const { return alive_ ? &*alive_ : nullptr; }
    bool is_alive(DocId doc) const { return !alive_ || alive_->is_alive(doc); }
    std::vector<DocId> doc_ids_alive() const;

    LumidexResult<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
    const FastFieldReaders& fast_fields() const { return *fast_fields_; }
    // The column of encoded facets of a facet field; empty when no document
    // of the segment gave the field a value.
    LumidexResult<StrColumn> facet_reader(std::string_view field_name) const;
    LumidexResult<FieldNormReader> get_fieldnorms_reader(Field field) const;
    const FileSlice& store_file() const { return store_file_; }
    const std::string& store_file_name() const { return store_file_name_; }
    // The name of one of the segment's files, for errors.
    std::string file_name(SegmentComponent c) const { return meta_ ? meta_->relative_path(c) : std::string(); }
    const Schema& schema() const { return schema_; }

    // Document sets a weight derives from the segment's files alone (deleted
    // documents included), kept under the weight's own key while the reader
    // lives: the files never change under a reader, so a kept set stays
    // right. The last kKeptDocSets used are kept.
    static constexpr size_t kKeptDocSets = 16;
    std::shared_ptr<const bitpacker::BitSet> kept_doc_set(const std::string& key) const;
    void keep_doc_set(std::string key, std::shared_ptr<const bitpacker::BitSet> docs) const;

private:
    SegmentReader() = default;
    struct Cache {
        std::shared_mutex mu;
        std::unordered_map<Field, std::shared_ptr<const InvertedIndexReader>> readers;
        std::mutex sets_mu;
        // The most recently used last.
        std::vector<std::pair<std::string, std::shared_ptr<const bitpacker::BitSet>>> sets;
    };
    SegmentId segment_id_;
    std::optional<SegmentMeta> meta_;
    std::optional<Opstamp> delete_opstamp_;
    uint32_t max_doc_ = 0;
    uint32_t num_docs_ = 0;
    std::optional<AliveBitSet> alive_;
    std::shared_ptr<const CompositeFile> termdict_composite_, postings_composite_, positions_composite_;
    std::shared_ptr<const FieldNormReaders> fieldnorm_readers_;
    std::shared_ptr<const FastFieldReaders> fast_fields_;
    FileSlice store_file_;
    Schema schema_;
    std::string terms_file_, postings_file_, positions_file_, store_file_name_;
    std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

// An engine I/O error with the file's name in front; other errors as they are.
LumidexError with_file_name(LumidexError e, const std::string& file);

// Whether a field of this type has an inverted index, and with what option.
std::optional<IndexRecordOption> indexed_record_option(const FieldType& type);

}  // namespace lumidex
