/*
 * Packs a term's position deltas into blocks of 128 and reads ranges of them back. The serializer
 * gathers values across calls and holds the packed blocks in memory until the term closes, since
 * their count and widths are written ahead of them. The reader checks that layout on opening, then
 * keeps one decoded block and an anchor that moves forward; an offset before the anchor restarts
 * it from the saved slices.
 */
#include "lumidex/src/positions/positions.h"

#include <algorithm>

#include "lumidex/bitpacker/block_packer.h"
#include "lumidex/common/binary.h"

namespace lumidex {
using bitpacker::BlockPacker;
using common::invalid_data;
using vellora::err;

void PositionSerializer::write_all(const uint32_t* deltas, size_t n) {
    while (n > 0) {
        const size_t take = std::min(n, block_.size() - block_len_);
        std::copy_n(deltas, take, block_.data() + block_len_);
        block_len_ += take;
        deltas += take;
        n -= take;
        if (block_len_ == block_.size()) flush_block();
    }
}

void PositionSerializer::flush_block() {
    const uint8_t w = BlockPacker::num_bits(block_.data());
    const size_t at = block_bytes_.size();
    block_bytes_.resize(at + bitpacker::compressed_block_size(w));
    BlockPacker::compress(block_.data(), block_bytes_.data() + at, w);
    bit_widths_.push_back(w);
    block_len_ = 0;
}

IoResult<void> PositionSerializer::close_term() {
    // Values that do not fill a block follow the packed ones as VInts: 300 deltas give 2 blocks
    // and a tail of 44.
    for (size_t i = 0; i < block_len_; ++i) common::vint::serialize_into_vec(block_[i], block_bytes_);
    block_len_ = 0;
    VL_TRY(common::vint::serialize(bit_widths_.size(), out_));
    VL_TRY(out_.write_all(bit_widths_.data(), bit_widths_.size()));
    VL_TRY(out_.write_all(block_bytes_.data(), block_bytes_.size()));
    bit_widths_.clear();
    block_bytes_.clear();
    return {};
}

IoResult<PositionReader> PositionReader::open(OwnedBytes term_bytes) {
    Bytes cur = term_bytes.as_slice();
    VL_TRY_ASSIGN(const uint64_t n, common::vint::deserialize(cur));
    const size_t head = term_bytes.len() - cur.size();
    // Bounds the count before the loop reads one width byte per block, and keeps the subtraction
    // in the later size check from wrapping.
    if (n > cur.size()) return err(invalid_data("positions: block count " + std::to_string(n) + " past the term's bytes"));
    uint64_t block_bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (cur[i] > 32) return err(invalid_data("positions: bit width " + std::to_string(cur[i]) + " above 32"));
        block_bytes += bitpacker::compressed_block_size(cur[i]);
    }
    if (block_bytes > cur.size() - n) return err(invalid_data("positions: blocks run past the term's bytes"));
    PositionReader r;
    r.bit_widths_ = term_bytes.slice(head, head + n);
    r.positions_ = term_bytes.slice(head + n, term_bytes.len());
    r.initial_bit_widths_ = r.bit_widths_;
    r.initial_positions_ = r.positions_;
    return r;
}

// Drops whole blocks from the front of both slices and moves the anchor by 128 values for each.
// The count is capped at the packed blocks, so the VInt tail is never skipped.
void PositionReader::skip_blocks(uint64_t k) {
    k = std::min<uint64_t>(k, bit_widths_.len());
    size_t bytes = 0;
    for (uint64_t i = 0; i < k; ++i) bytes += bitpacker::compressed_block_size(bit_widths_.data()[i]);
    bit_widths_.advance(k);
    positions_.advance(bytes);
    anchor_offset_ += 128 * k;
}

// `r` counts blocks from the anchor. An `r` equal to the number of packed blocks left means the
// VInt tail, and a larger one yields an empty block.
IoResult<void> PositionReader::decode_block(uint64_t r) {
    size_t at = 0;
    const uint64_t nb = bit_widths_.len();
    for (uint64_t i = 0; i < std::min(r, nb); ++i) at += bitpacker::compressed_block_size(bit_widths_.data()[i]);
    block_offset_ = anchor_offset_ + 128 * r;
    if (r < nb) {
        VL_TRY(BlockPacker::decompress_checked(Bytes(positions_.data() + at, positions_.len() - at), block_.data(),
                                               bit_widths_.data()[r]));
        block_len_ = 128;
        return {};
    }
    if (r > nb) {
        block_len_ = 0;
        return {};
    }
    Bytes tail(positions_.data() + at, positions_.len() - at);
    block_len_ = 0;
    while (!tail.empty() && block_len_ < 128) {
        VL_TRY_ASSIGN(const uint32_t v, common::vint::read_u32(tail));
        block_[block_len_++] = v;
    }
    return {};
}

IoResult<void> PositionReader::read(uint64_t offset, uint32_t* out, size_t n) {
    if (offset < anchor_offset_) {
        bit_widths_ = initial_bit_widths_;
        positions_ = initial_positions_;
        block_offset_ = INT64_MAX;
        anchor_offset_ = 0;
    }
    // Unsigned wrap makes this one test cover both ends: an offset below the cached block gives a
    // huge difference and fails it.
    if (offset - block_offset_ < 128) {
        skip_blocks((block_offset_ - anchor_offset_) / 128);
    } else {
        skip_blocks((offset - anchor_offset_) / 128);
        if (offset - anchor_offset_ >= 128) {
            // Past the last full block: the values would be in blocks that do not exist.
            return err(invalid_data("positions: offset past the term's stream"));
        }
        VL_TRY(decode_block(0));
    }
    uint64_t r = (block_offset_ - anchor_offset_) / 128;
    // On a fresh reader, offset 300 skips 2 blocks, which puts the anchor and the block at 256 and
    // the slot at 44.
    size_t slot = offset - block_offset_;
    size_t done = 0;
    while (done < n) {
        if (slot >= block_len_) {
            // Only the tail or an empty block holds fewer than 128 values, so nothing can follow
            // it.
            if (block_len_ < 128) return err(invalid_data("positions: the term's stream ends early"));
            VL_TRY(decode_block(++r));
            slot = 0;
            continue;
        }
        const size_t take = std::min(n - done, block_len_ - slot);
        std::copy_n(block_.data() + slot, take, out + done);
        done += take;
        slot += take;
    }
    return {};
}

}  // namespace lumidex
