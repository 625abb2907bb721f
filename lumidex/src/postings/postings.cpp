/*
 * Writes each term of a field as postings bytes and walks them back as a sorted stream of doc ids
 * with frequencies and positions. On the way in, documents gather in a 128-entry buffer; full
 * blocks are packed and described in a skip list, and the term's bytes reach the output when it is
 * closed, skip list first. On the way out, the skip reader tracks where the current block lies,
 * the block cursor decodes it, and the segment cursor picks one entry in it. Both sides derive the
 * number of blocks and the tail length from the document count alone, so the entry layout and the
 * 128 threshold must change together. A term's bytes are checked once when opened, and the later
 * decoding relies on that.
 */
#include "lumidex/src/postings/postings.h"

#include <algorithm>
#include <numeric>

#include "lumidex/bitpacker/block_packer.h"
#include "lumidex/common/binary.h"

namespace lumidex {
using bitpacker::BlockPacker;
using common::invalid_data;
using vellora::err;

// --- DocSet defaults -------------------------------------------------------

DocId DocSet::seek(DocId target) {
    DocId d = doc();
    while (d < target) d = advance();
    return d;
}

// Copies from the current doc on and leaves the stream on the first doc not copied. A result below
// `len` means the stream has ended; a result equal to `len` may also coincide with the end.
size_t DocSet::fill_buffer(DocId* buffer, size_t len) {
    if (doc() == TERMINATED) return 0;
    for (size_t i = 0; i < len; ++i) {
        buffer[i] = doc();
        if (advance() == TERMINATED) return i + 1;
    }
    return len;
}

// Consumes the stream and starts at the current doc, so documents already passed are not counted.
uint32_t DocSet::count(const bitpacker::AliveBitSet& alive) {
    uint32_t n = 0;
    for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive.is_alive(d) ? 1 : 0;
    return n;
}

uint32_t DocSet::count_including_deleted() {
    uint32_t n = 0;
    for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
    return n;
}

// --- writing ---------------------------------------------------------------

FieldSerializer::FieldSerializer(common::Writer& term_out, common::Writer& postings_out, common::Writer* positions_out,
                                 IndexRecordOption mode, std::optional<FieldNormReader> norms, uint64_t total_num_tokens)
    : terms_(term_out), postings_(postings_out), mode_(record_mode(mode)), norms_(std::move(norms)) {
    if (mode_ == 2 && positions_out) positions_ = std::make_unique<PositionSerializer>(*positions_out);
    if (mode_ == 2 && !positions_) common::panic("a field with positions needs a positions output");
    // Without documents the average stays 0 instead of dividing by zero, and flush_block tests the
    // same condition before it builds a weight.
    if (norms_ && norms_->num_docs() != 0) {
        average_fieldnorm_ = static_cast<float>(total_num_tokens) / static_cast<float>(norms_->num_docs());
    }
    // Room for the widest block: 128 values of 32 bits are 16 * 32 = 512 bytes.
    scratch_.resize(16 * 32);
}

// Records where the term starts in both outputs, so that close_term can store ranges. The caller's
// `doc_freq` only feeds the weight; the count stored with the term is the number of write_doc
// calls.
IoResult<void> FieldSerializer::new_term(Bytes value, uint32_t doc_freq) {
    if (term_open_) common::panic("Called new_term, while the previous term was not closed.");
    term_open_ = true;
    block_len_ = 0;
    last_doc_in_previous_block_ = 0;
    term_docs_ = 0;
    postings_start_ = postings_.written_bytes();
    positions_start_ = positions_ ? positions_->written_bytes() : 0;
    VL_TRY(terms_.insert_key(value));
    weight_.reset();
    term_doc_freq_ = doc_freq;
    return {};
}

void FieldSerializer::write_doc(DocId doc, uint32_t term_freq, const uint32_t* deltas, size_t num_deltas) {
    ++term_docs_;
    docs_[block_len_] = doc;
    tfs_[block_len_] = term_freq;
    ++block_len_;
    // Flushing as soon as the buffer fills keeps `block_len_` below 128 between calls. A term of
    // exactly 128 documents thus ends as one packed block with no tail.
    if (block_len_ == COMPRESSION_BLOCK_SIZE) flush_block();
    if (mode_ == 2) {
        if (num_deltas != term_freq) common::panic("a document's positions must number its term frequency");
        positions_->write_all(deltas, num_deltas);
    }
}

// Packs the 128 buffered documents into `buffer_` and appends one skip entry: last doc (4 bytes),
// doc width (1), then with frequencies their width (1), in mode 2 their sum (4), and the block-max
// pair (2). That makes 5, 8 or 12 bytes, which SkipReader::entry_size and read_block_info must
// match.
void FieldSerializer::flush_block() {
    auto append_u32 = [this](uint32_t v) {
        uint8_t b[4];
        common::store_u32_le(v, b);
        skip_.insert(skip_.end(), b, b + 4);
    };
    // The deltas start from the last doc of the previous block, so the width and the packing must
    // both use that base before it is replaced below.
    const uint8_t dw = BlockPacker::num_bits_sorted(last_doc_in_previous_block_, docs_.data());
    size_t n = BlockPacker::compress_sorted(last_doc_in_previous_block_, docs_.data(), scratch_.data(), dw);
    buffer_.insert(buffer_.end(), scratch_.data(), scratch_.data() + n);
    last_doc_in_previous_block_ = docs_[127];
    append_u32(docs_[127]);
    skip_.push_back(dw);
    if (mode_ >= 1) {
        const uint8_t tw = BlockPacker::num_bits(tfs_.data());
        n = BlockPacker::compress(tfs_.data(), scratch_.data(), tw);
        buffer_.insert(buffer_.end(), scratch_.data(), scratch_.data() + n);
        skip_.push_back(tw);
        // The sum lets a reader step over the positions of a whole block without decoding its
        // frequencies.
        if (mode_ == 2) append_u32(std::accumulate(tfs_.begin(), tfs_.end(), uint32_t{0}));
        std::pair<uint8_t, uint8_t> pair{0, 0};
        // Only full blocks need the term's weight: made at the first one.
        if (!weight_ && norms_ && norms_->num_docs() != 0) {
            // The idf expects a document frequency no larger than the number of documents, hence
            // the cap. The weight then serves all blocks of the term until close_term drops it.
            weight_ = Bm25Weight::for_one_term(std::min<uint64_t>(term_doc_freq_, norms_->num_docs()),
                                               norms_->num_docs(), average_fieldnorm_);
        }
        if (weight_ && norms_) {
            std::array<uint8_t, 128> ids;
            for (size_t i = 0; i < 128; ++i) ids[i] = norms_->fieldnorm_id(docs_[i]);
            pair = block_max_pair(&*weight_, ids.data(), tfs_.data(), 128);
        }
        skip_.push_back(pair.first);
        skip_.push_back(pair.second);
    }
    block_len_ = 0;
}

// Writes the unfinished block as VInts, all doc deltas first and then all frequencies, so a reader
// that wants only documents can stop halfway. In a term with no full block the first delta counts
// from 0: docs 5, 9, 12 become 5, 4, 3. Does nothing when no term is open.
IoResult<void> FieldSerializer::close_term() {
    if (!term_open_) return {};
    if (block_len_ > 0) {
        uint32_t prev = last_doc_in_previous_block_;
        for (size_t i = 0; i < block_len_; ++i) {
            common::vint::serialize_into_vec(docs_[i] - prev, buffer_);
            prev = docs_[i];
        }
        if (mode_ >= 1) {
            for (size_t i = 0; i < block_len_; ++i) common::vint::serialize_into_vec(tfs_[i], buffer_);
        }
        block_len_ = 0;
    }
    // The skip list is present only from 128 documents on, and the reader decides the same way
    // from the stored count. With 300 documents and frequencies it holds 2 entries of 8 bytes, so
    // the length written is 16, and 44 documents go to the tail.
    if (term_docs_ >= COMPRESSION_BLOCK_SIZE) {
        VL_TRY(common::vint::serialize(skip_.size(), postings_));
        VL_TRY(postings_.write_all(skip_.data(), skip_.size()));
    }
    VL_TRY(postings_.write_all(buffer_.data(), buffer_.size()));
    skip_.clear();
    buffer_.clear();
    weight_.reset();
    // Must come before the end offset is read below, so that the range covers whatever closing the
    // term adds to the positions.
    if (positions_) VL_TRY(positions_->close_term());
    TermInfo info;
    info.doc_freq = term_docs_;
    info.postings_range = {postings_start_, postings_.written_bytes()};
    if (positions_) info.positions_range = {positions_start_, positions_->written_bytes()};
    term_open_ = false;
    return terms_.insert_value(info);
}

IoResult<void> FieldSerializer::close() {
    VL_TRY(close_term());
    if (positions_) VL_TRY(positions_->close());
    VL_TRY(terms_.finish());
    return postings_.flush();
}

InvertedIndexSerializer::InvertedIndexSerializer(FileWriter terms, FileWriter postings, FileWriter positions)
    : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)) {}

IoResult<std::unique_ptr<FieldSerializer>> InvertedIndexSerializer::new_field(Field field, const FieldType& type,
                                                                              uint64_t total_num_tokens,
                                                                              std::optional<FieldNormReader> norms) {
    IndexRecordOption mode = IndexRecordOption::Basic;
    if (type.variant() == 0 || type.variant() == 8) mode = type.index_record_option().value_or(IndexRecordOption::Basic);
    auto& term_w = terms_.for_field(field);
    auto& postings_w = postings_.for_field(field);
    // Every field gets a positions section, empty without positions.
    auto& positions_section = positions_.for_field(field);
    // Goes out before the FieldSerializer starts counting bytes, so the terms' ranges are relative
    // to the end of this 8-byte count.
    VL_TRY(common::write_u64(total_num_tokens, postings_w));
    common::Writer* positions_w = mode == IndexRecordOption::WithFreqsAndPositions ? &positions_section : nullptr;
    return std::make_unique<FieldSerializer>(term_w, postings_w, positions_w, mode, std::move(norms), total_num_tokens);
}

IoResult<void> InvertedIndexSerializer::close() {
    VL_TRY(terms_.close());
    VL_TRY(postings_.close());
    return positions_.close();
}

// --- reading ---------------------------------------------------------------

SkipReader::SkipReader(OwnedBytes skip, uint32_t doc_freq, IndexRecordOption option)
    : skip_(std::move(skip)), remaining_docs_(doc_freq), option_(option) {
    info_.num_docs = doc_freq;
    // A shorter term has only a tail: `info_` keeps its document count and the last doc stays
    // TERMINATED. Otherwise the first skip entry replaces both.
    if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
        last_doc_in_block_ = 0;
        read_block_info();
    }
}

void SkipReader::read_block_info() {
    // The entries were checked against the skip length when the postings were opened.
    const uint8_t* e = skip_.data();
    last_doc_in_block_ = common::load_u32_le(e);
    info_ = BlockInfo{};
    info_.bit_packed = true;
    info_.doc_num_bits = e[4];
    // Stored frequencies are capped at 255, so 255 may stand for any higher one. Reading it as the
    // largest value keeps the block's bound from falling below a real score.
    auto tf_code = [](uint8_t c) { return c == 255 ? UINT32_MAX : uint32_t{c}; };
    if (option_ == IndexRecordOption::WithFreqs) {
        info_.tf_num_bits = e[5];
        info_.block_wand_fieldnorm_id = e[6];
        info_.block_wand_term_freq = tf_code(e[7]);
    } else if (option_ == IndexRecordOption::WithFreqsAndPositions) {
        info_.tf_num_bits = e[5];
        info_.tf_sum = common::load_u32_le(e + 6);
        info_.block_wand_fieldnorm_id = e[10];
        info_.block_wand_term_freq = tf_code(e[11]);
    }
    // The step depends on how the field was written, so `option_` has to be the field's option and
    // not the one a query requested.
    skip_.advance(entry_size(option_));
}

void SkipReader::advance() {
    if (info_.bit_packed) {
        remaining_docs_ -= COMPRESSION_BLOCK_SIZE;
        // 128 values of w bits take 16 * w bytes: widths 5 and 3 move the offset by 128. Widths
        // are at most 32 each, so their sum fits the 8-bit cast.
        byte_offset_ += 16 * static_cast<uint64_t>(static_cast<uint8_t>(info_.doc_num_bits + info_.tf_num_bits));
        position_offset_ += info_.tf_sum;
    } else {
        remaining_docs_ = 0;
        // Past the tail the offset matches no real block, so load_block sees a change and fills
        // the docs with TERMINATED. Further calls leave this state as it is.
        byte_offset_ = UINT64_MAX;
    }
    // Has to be saved before the next entry overwrites it, because the next block's deltas are
    // added to it.
    last_doc_in_previous_block_ = last_doc_in_block_;
    if (remaining_docs_ >= COMPRESSION_BLOCK_SIZE) {
        read_block_info();
    } else {
        // The tail has no stored last doc. TERMINATED makes a seek stop here for whatever target
        // lies beyond the full blocks.
        last_doc_in_block_ = TERMINATED;
        info_ = BlockInfo{};
        info_.num_docs = remaining_docs_;
    }
}

// Moves over skip entries without decoding documents. With blocks ending at 400 and 900, a target
// of 650 stops on the second one; the target itself may be absent, but the first doc at or after
// it is there.
bool SkipReader::seek(DocId target) {
    if (last_doc_in_block_ >= target) return false;
    while (last_doc_in_block_ < target) advance();
    return true;
}

namespace {
// Checks that every block the skip entries announce, and the tail's VInts,
// lie within the term's bytes.
IoResult<void> postings_check_blocks(Bytes skip, Bytes data, uint32_t doc_freq, IndexRecordOption option) {
    const size_t es = SkipReader::entry_size(option);
    uint64_t at = 0;
    for (size_t e = 0; e + es <= skip.size(); e += es) {
        const uint8_t dw = skip[e + 4];
        // A documents-only entry has 5 bytes and no frequency width; index 5 would already belong
        // to the next entry.
        const uint8_t tw = option == IndexRecordOption::Basic ? 0 : skip[e + 5];
        if (dw > 32 || tw > 32) return err(invalid_data("postings: bit width above 32"));
        at += 16 * (uint64_t{dw} + tw);
    }
    if (at > data.size()) return err(invalid_data("postings: blocks run past the term's bytes"));
    Bytes tail = data.subspan(at);
    // The tail holds one VInt per document, or two with frequencies: 300 documents leave 44, so 88
    // values must be readable.
    const uint32_t n = doc_freq % COMPRESSION_BLOCK_SIZE;
    const uint32_t values = option == IndexRecordOption::Basic ? n : 2 * n;
    for (uint32_t i = 0; i < values; ++i) VL_TRY(common::vint::read_u32(tail));
    return {};
}
}  // namespace

IoResult<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, OwnedBytes term_bytes,
                                                          IndexRecordOption field_option, IndexRecordOption requested) {
    BlockSegmentPostings p;
    VL_TRY(p.reset(doc_freq, std::move(term_bytes), field_option, requested));
    return p;
}

IoResult<void> BlockSegmentPostings::reset(uint32_t doc_freq, OwnedBytes term_bytes, IndexRecordOption field_option,
                                           IndexRecordOption requested) {
    OwnedBytes skip;
    OwnedBytes data = term_bytes;
    if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
        Bytes cur = term_bytes.as_slice();
        VL_TRY_ASSIGN(const uint64_t len, common::vint::deserialize(cur));
        // The number of bytes the length VInt itself took; the skip entries begin right after it.
        const size_t head = term_bytes.len() - cur.size();
        const uint64_t expected = uint64_t{doc_freq / COMPRESSION_BLOCK_SIZE} * SkipReader::entry_size(field_option);
        if (len != expected || len > cur.size()) {
            return err(invalid_data("postings: skip length " + std::to_string(len) + " for " +
                                    std::to_string(doc_freq) + " documents"));
        }
        skip = term_bytes.slice(head, head + len);
        data = term_bytes.slice(head + len, term_bytes.len());
    }
    // The last step that can fail. Members change only after it, which is what leaves the cursor
    // intact on an error.
    VL_TRY(postings_check_blocks(skip.as_slice(), data.as_slice(), doc_freq, field_option));
    doc_freq_ = doc_freq;
    block_max_score_cache_.reset();
    skip_ = SkipReader(std::move(skip), doc_freq, field_option);
    data_ = std::move(data);
    freq_option_ = field_option == IndexRecordOption::Basic ? FreqReadingOption::NoFreq
                   : requested == IndexRecordOption::Basic  ? FreqReadingOption::SkipFreq
                                                            : FreqReadingOption::ReadFreq;
    // When frequencies are not read, load_block never touches `freqs_`, so each document reports a
    // frequency of 1 while `freqs_len_` stays 0.
    docs_.fill(TERMINATED);
    freqs_.fill(1);
    docs_len_ = 0;
    freqs_len_ = 0;
    // The new term starts at offset 0, which may equal the offset loaded for the previous term.
    // This value forces load_block to decode anyway.
    loaded_offset_ = UINT64_MAX;
    load_block();
    return {};
}

BlockSegmentPostings BlockSegmentPostings::empty() {
    BlockSegmentPostings p;
    p.docs_.fill(TERMINATED);
    p.freqs_.fill(1);
    // Equals the byte offset of a default SkipReader, so load_block returns at once and does not
    // look at the missing data.
    p.loaded_offset_ = 0;
    return p;
}

// Decodes the block the skip reader stands on, unless it is already loaded; the byte offset
// identifies the block.
void BlockSegmentPostings::load_block() {
    const uint64_t o = skip_.byte_offset();
    if (loaded_offset_ == o) return;
    loaded_offset_ = o;
    const BlockInfo& b = skip_.block_info();
    const uint32_t base = skip_.last_doc_in_previous_block();
    if (b.bit_packed) {
        const uint8_t* in = data_.data() + o;
        BlockPacker::decompress_sorted(base, in, docs_.data(), b.doc_num_bits);
        docs_len_ = 128;
        if (freq_option_ == FreqReadingOption::ReadFreq) {
            BlockPacker::decompress(in + bitpacker::compressed_block_size(b.doc_num_bits), freqs_.data(), b.tf_num_bits);
            freqs_len_ = 128;
        }
        return;
    }
    // Unused entries hold TERMINATED, so the array stays sorted for the search in
    // SegmentPostings::seek and a walk off the tail reads as the end.
    docs_.fill(TERMINATED);
    const uint32_t n = b.num_docs;
    // With no documents the offset may be UINT64_MAX, which must not be used to slice the data.
    Bytes in = n == 0 ? Bytes() : data_.as_slice().subspan(o);
    uint32_t doc = base;
    for (uint32_t i = 0; i < n; ++i) {
        doc += common::vint::read_u32(in).value_or(0u);
        docs_[i] = doc;
    }
    docs_len_ = n;
    if (freq_option_ == FreqReadingOption::ReadFreq) {
        freqs_.fill(TERMINATED);
        for (uint32_t i = 0; i < n; ++i) freqs_[i] = common::vint::read_u32(in).value_or(0u);
        freqs_len_ = n;
    }
}

void BlockSegmentPostings::advance() {
    skip_.advance();
    block_max_score_cache_.reset();
    load_block();
}

// Moves only the skip reader: `docs_` and `freqs_` still hold the old block until load_block runs.
// This allows asking for a block's score bound before paying for its decoding.
void BlockSegmentPostings::shallow_seek(DocId target) {
    if (skip_.seek(target)) block_max_score_cache_.reset();
}

float BlockSegmentPostings::block_max_score(const FieldNormReader& norms, const Bm25Weight& weight,
                                            float segment_average) {
    if (block_max_score_cache_) return *block_max_score_cache_;
    const BlockInfo& b = skip_.block_info();
    if (b.bit_packed) {
        block_max_score_cache_ =
            stored_block_bound(weight, segment_average, b.block_wand_fieldnorm_id, b.block_wand_term_freq);
        return *block_max_score_cache_;
    }
    // A loaded tail is scored document by document and the result is cached. The fallback below is
    // not cached, so a later call, once the tail is loaded, can return the tighter value.
    if (loaded_offset_ == skip_.byte_offset()) {
        float best = 0.0f;
        const size_t n = std::min(docs_len_, freqs_len_);
        for (size_t i = 0; i < n; ++i) best = std::max(best, weight.score(norms.fieldnorm_id(docs_[i]), freqs_[i]));
        block_max_score_cache_ = best;
        return best;
    }
    // Not loaded yet: nothing is known of the block but the bound.
    return weight.score_bound();
}

float BlockSegmentPostings::remaining_max_score(const FieldNormReader& norms, const Bm25Weight& weight,
                                                float segment_average) const {
    if (freq_option_ != FreqReadingOption::ReadFreq) return weight.score_bound();
    // Walks a copy, so the cursor stays where it is. The current block counts as a whole,
    // including documents already passed.
    SkipReader s = skip_;
    float best = 0.0f;
    for (; s.block_info().bit_packed; s.advance()) {
        const BlockInfo& b = s.block_info();
        best = std::max(best, stored_block_bound(weight, segment_average, b.block_wand_fieldnorm_id, b.block_wand_term_freq));
    }
    const uint32_t n = s.block_info().num_docs;
    if (n == 0) return best;
    // The tail's VInts were checked when the postings were opened.
    Bytes in = data_.as_slice().subspan(s.byte_offset());
    // All doc deltas precede the frequencies, so the docs are kept here until their frequencies
    // come up in the second pass.
    std::array<DocId, COMPRESSION_BLOCK_SIZE> docs{};
    DocId doc = s.last_doc_in_previous_block();
    for (uint32_t i = 0; i < n; ++i) {
        doc += common::vint::read_u32(in).value_or(0u);
        docs[i] = doc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        best = std::max(best, weight.score(norms.fieldnorm_id(docs[i]), common::vint::read_u32(in).value_or(0u)));
    }
    return best;
}

DocId SegmentPostings::advance() {
    // The same test serves full blocks and the tail. In a tail of 44 documents, entry 44 is
    // TERMINATED; after a full last block, the next load yields an empty one that reads as the
    // end.
    if (cur_ == 127) {
        cur_ = 0;
        block_.advance();
    } else {
        ++cur_;
    }
    return doc();
}

DocId SegmentPostings::seek(DocId target) {
    if (doc() >= target) return doc();
    block_.shallow_seek(target);
    block_.load_block();
    size_t start = 0;
    // Finds the first entry at or after the target in seven fixed probes, with steps 64, 32 down
    // to 1. For entry 70, the steps 64, 4 and 2 are taken and the others refused. The steps add up
    // to at most 127, and the last entry is never below the target after shallow_seek.
    for (size_t len = 64; len > 0; len /= 2) {
        if (block_.doc(start + len - 1) < target) start += len;
    }
    cur_ = start;
    return doc();
}

IoResult<void> SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
    out.clear();
    if (!positions_) return {};
    const uint32_t tf = term_freq();
    uint64_t at = block_.position_offset();
    // Positions are stored back to back: those of earlier blocks come from the skip entries, those
    // of earlier documents here from their frequencies. With 500 before the block and frequencies
    // 2 and 3 ahead of the cursor, reading starts at 505.
    for (size_t i = 0; i < cur_; ++i) at += block_.freq(i);
    // Subtracting after the first comparison avoids an overflow in `at + tf`, and the test runs
    // before `out` is sized by `tf`.
    if (at > positions_->max_values() || tf > positions_->max_values() - at) {
        return err(invalid_data("positions: term frequency past the term's positions"));
    }
    out.assign(tf, 0);
    VL_TRY(positions_->read(at, out.data(), out.size()));
    // Turns deltas into positions shifted by `offset`: deltas 3, 4, 2 with offset 10 give 13, 17,
    // 19.
    uint32_t sum = offset;
    for (auto& v : out) {
        sum += v;
        v = sum;
    }
    return {};
}

uint32_t SegmentPostings::doc_freq_given_deletes(const bitpacker::AliveBitSet& alive) const {
    // Counting consumes a stream, so a copy is used. It starts at the cursor's current doc, not at
    // the term's first.
    SegmentPostings copy = *this;
    return copy.count(alive);
}

IoResult<SegmentPostings> read_postings_from_term_info(const TermInfo& info, const FileSlice& postings_data,
                                                        const FileSlice* positions_section,
                                                        IndexRecordOption field_option, IndexRecordOption requested) {
    // The options are ordered by how much they hold, so a request beyond what the field stores
    // falls back to what is there.
    const IndexRecordOption option = std::min(field_option, requested);
    if (info.postings_range.start > info.postings_range.end || info.postings_range.end > postings_data.len()) {
        return err(invalid_data("postings range " + std::to_string(info.postings_range.start) + ".." +
                                std::to_string(info.postings_range.end) + " outside the field's " +
                                std::to_string(postings_data.len()) + " bytes"));
    }
    VL_TRY_ASSIGN(auto bytes, postings_data.read_bytes_range(info.postings_range.start, info.postings_range.end));
    // `field_option` tells how the bytes are laid out, `option` what to decode from them; the
    // layout must follow the field even when less is requested.
    VL_TRY_ASSIGN(auto block, BlockSegmentPostings::open(info.doc_freq, std::move(bytes), field_option, option));
    std::optional<PositionReader> positions;
    // Without a positions section the reader stays unset, and positions_with_offset then returns
    // an empty list instead of an error.
    if (option == IndexRecordOption::WithFreqsAndPositions && positions_section) {
        const auto& r = info.positions_range;
        if (r.start > r.end || r.end > positions_section->len()) {
            return err(invalid_data("positions range outside the field's positions"));
        }
        VL_TRY_ASSIGN(auto pbytes, positions_section->read_bytes_range(r.start, r.end));
        VL_TRY_ASSIGN(auto reader, PositionReader::open(std::move(pbytes)));
        positions = std::move(reader);
    }
    return SegmentPostings(std::move(block), std::move(positions));
}

}  // namespace lumidex
