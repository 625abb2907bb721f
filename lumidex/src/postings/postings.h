// Postings of a term: documents in blocks of 128 (packed doc deltas and term
// frequencies, one skip entry each with the block-max pair) and a VInt tail.
// `FieldSerializer` writes a field's terms into the ".idx", ".pos" and ".term"
// sections; `BlockSegmentPostings` and `SegmentPostings` read a term back
// from its `TermInfo`.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/src/directory/composite_file.h"
#include "lumidex/src/fieldnorm/fieldnorm.h"
#include "lumidex/src/positions/positions.h"
#include "lumidex/src/postings/bm25.h"
#include "lumidex/src/schema/field_type.h"
#include "lumidex/src/termdict/termdict.h"

namespace lumidex {

using DocId = uint32_t;
using Score = float;
using bitpacker::TERMINATED;
inline constexpr size_t COMPRESSION_BLOCK_SIZE = 128;

class Schema;

// A forward-only stream of the doc ids of one segment, standing on its first doc.
class DocSet {
public:
    virtual ~DocSet() = default;
    virtual DocId advance() = 0;
    virtual DocId seek(DocId target);
    virtual size_t fill_buffer(DocId* buffer, size_t len);
    virtual DocId doc() const = 0;
    virtual uint32_t size_hint() const = 0;
    virtual uint32_t count(const bitpacker::AliveBitSet& alive);
    virtual uint32_t count_including_deleted();
};

// 0 = documents, 1 = with frequencies, 2 = with positions.
inline uint8_t record_mode(IndexRecordOption o) { return static_cast<uint8_t>(o); }

class FieldSerializer {
public:
    FieldSerializer(common::Writer& term_out, common::Writer& postings_out, common::Writer* positions_out,
                    IndexRecordOption mode, std::optional<FieldNormReader> norms, uint64_t total_num_tokens);
    // Keys in increasing order; `doc_freq` sizes the term's BM25 weight.
    IoResult<void> new_term(Bytes value, uint32_t doc_freq);
    // Doc ids increase; in mode 2 `deltas` holds term_freq position deltas.
    void write_doc(DocId doc, uint32_t term_freq, const uint32_t* deltas = nullptr, size_t num_deltas = 0);
    IoResult<void> close_term();
    IoResult<void> close();
    float average_fieldnorm() const { return average_fieldnorm_; }

private:
    void flush_block();
    TermDictionaryBuilder terms_;
    common::CountingWriter postings_;
    std::unique_ptr<PositionSerializer> positions_;
    uint8_t mode_;
    std::optional<FieldNormReader> norms_;
    float average_fieldnorm_ = 0;
    std::optional<Bm25Weight> weight_;
    std::array<uint32_t, 128> docs_{}, tfs_{};
    size_t block_len_ = 0;
    std::vector<uint8_t> skip_, buffer_, scratch_;
    uint32_t last_doc_in_previous_block_ = 0;
    bool term_open_ = false;
    uint32_t term_docs_ = 0;
    uint32_t term_doc_freq_ = 0;
    uint64_t postings_start_ = 0, positions_start_ = 0;
};

// The ".term", ".idx" and ".pos" files of a segment, one section per field.
class InvertedIndexSerializer {
public:
    InvertedIndexSerializer(FileWriter terms, FileWriter postings, FileWriter positions);
    // Writes the field's token count; the mode is the field's record option
    // for text and JSON fields, documents only for the others.
    IoResult<std::unique_ptr<FieldSerializer>> new_field(Field field, const FieldType& type, uint64_t total_num_tokens,
                                                         std::optional<FieldNormReader> norms);
    IoResult<void> close();

private:
    CompositeWrite terms_, postings_, positions_;
};

struct BlockInfo {
    bool bit_packed = false;
    uint8_t doc_num_bits = 0, tf_num_bits = 0, block_wand_fieldnorm_id = 0;
    uint32_t tf_sum = 0, block_wand_term_freq = 0;
    uint32_t num_docs = 0;  // of the VInt tail
};

class SkipReader {
public:
    SkipReader() = default;
    SkipReader(OwnedBytes skip, uint32_t doc_freq, IndexRecordOption option);
    void advance();
    // True when the reader moved.
    bool seek(DocId target);
    uint32_t last_doc_in_block() const { return last_doc_in_block_; }
    uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
    uint64_t byte_offset() const { return byte_offset_; }
    uint64_t position_offset() const { return position_offset_; }
    const BlockInfo& block_info() const { return info_; }
    static size_t entry_size(IndexRecordOption o) { return o == IndexRecordOption::Basic ? 5 : o == IndexRecordOption::WithFreqs ? 8 : 12; }

private:
    void read_block_info();
    OwnedBytes skip_;
    uint64_t byte_offset_ = 0;
    uint64_t position_offset_ = 0;
    uint32_t last_doc_in_block_ = TERMINATED;
    uint32_t last_doc_in_previous_block_ = 0;
    uint32_t remaining_docs_ = 0;
    BlockInfo info_;
    IndexRecordOption option_ = IndexRecordOption::Basic;
};

enum class FreqReadingOption { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
public:
    // The term's bytes are checked whole here (skip length, widths, block
    // bytes, the tail's VInts), so that walking them later cannot fail.
    static IoResult<BlockSegmentPostings> open(uint32_t doc_freq, OwnedBytes term_bytes, IndexRecordOption field_option,
                                               IndexRecordOption requested);
    static BlockSegmentPostings empty();
    // Opens another term's bytes in place, as `open` does, so that a walk over
    // many terms reuses one cursor; on an error the cursor is left as it was.
    IoResult<void> reset(uint32_t doc_freq, OwnedBytes term_bytes, IndexRecordOption field_option,
                         IndexRecordOption requested);

    const uint32_t* docs() const { return docs_.data(); }
    const uint32_t* freqs() const { return freqs_.data(); }
    size_t block_len() const { return docs_len_; }
    size_t freqs_len() const { return freqs_len_; }
    DocId doc(size_t i) const { return docs_[i]; }
    uint32_t freq(size_t i) const { return freqs_[i]; }
    void advance();
    void shallow_seek(DocId target);
    void load_block();
    uint64_t position_offset() const { return skip_.position_offset(); }
    uint32_t doc_freq() const { return doc_freq_; }
    const SkipReader& skip_reader() const { return skip_; }
    FreqReadingOption freq_reading_option() const { return freq_option_; }
    // `segment_average` is the field's length average in this segment, the
    // one the stored block pairs were chosen under (0: unknown).
    float block_max_score(const FieldNormReader& norms, const Bm25Weight& weight, float segment_average);
    // Bounds every score from the current block to the end: each block's
    // stored bound, the tail's documents scored one by one.
    float remaining_max_score(const FieldNormReader& norms, const Bm25Weight& weight, float segment_average) const;

private:
    std::optional<float> block_max_score_cache_;
    SkipReader skip_;
    std::array<uint32_t, 128> docs_{}, freqs_{};
    size_t docs_len_ = 0, freqs_len_ = 0;
    OwnedBytes data_;
    uint64_t loaded_offset_ = UINT64_MAX;
    uint32_t doc_freq_ = 0;
    FreqReadingOption freq_option_ = FreqReadingOption::NoFreq;
};

class SegmentPostings final : public DocSet {
public:
    SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
        : block_(std::move(block)), positions_(std::move(positions)) {}
    static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt); }

    DocId advance() override;
    DocId seek(DocId target) override;
    DocId doc() const override { return block_.doc(cur_); }
    uint32_t size_hint() const override { return block_.doc_freq(); }
    uint32_t term_freq() const { return block_.freq(cur_); }
    IoResult<void> positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
    IoResult<void> positions(std::vector<uint32_t>& out) { return positions_with_offset(0, out); }
    uint32_t doc_freq_given_deletes(const bitpacker::AliveBitSet& alive) const;
    BlockSegmentPostings& block_cursor() { return block_; }
    const BlockSegmentPostings& block_cursor() const { return block_; }
    // The cursor's entry in the loaded block, and a move to a later entry of it.
    size_t block_offset() const { return cur_; }
    void move_within_block(size_t i) { cur_ = i; }

private:
    BlockSegmentPostings block_;
    std::optional<PositionReader> positions_;
    size_t cur_ = 0;
};

// The postings of one term from its field sections: `postings_data` is the
// field's ".idx" section after its 8-byte token count, `positions_section`
// the field's ".pos" section. Ranges outside them are invalid data.
IoResult<SegmentPostings> read_postings_from_term_info(const TermInfo& info, const FileSlice& postings_data,
                                                        const FileSlice* positions_section,
                                                        IndexRecordOption field_option, IndexRecordOption requested);

}  // namespace lumidex
