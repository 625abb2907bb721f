// Positions of a term: one stream of position deltas over all its documents,
// cut into blocks of 128 packed values (block count, widths, blocks) and a
// VInt tail. Written per term into the field's ".pos" section, read from the
// term's byte range.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"

namespace lumidex {
using common::Bytes;
using common::IoResult;
using ownedbytes::OwnedBytes;

class PositionSerializer {
public:
    explicit PositionSerializer(common::Writer& out) : out_(out) { block_bytes_.reserve(128000); }
    void write_all(const uint32_t* deltas, size_t n);
    // Ends the open term's stream and writes it out.
    IoResult<void> close_term();
    IoResult<void> close() { return out_.flush(); }
    uint64_t written_bytes() const { return out_.written_bytes(); }

private:
    void flush_block();
    common::CountingWriter out_;
    std::array<uint32_t, 128> block_{};
    size_t block_len_ = 0;
    std::vector<uint8_t> bit_widths_;
    std::vector<uint8_t> block_bytes_;
};

class PositionReader {
public:
    // Widths and block bytes are checked against the term's bytes here.
    static IoResult<PositionReader> open(OwnedBytes term_bytes);
    // Values offset .. offset + out.size() of the stream; asking past its end
    // is invalid data.
    IoResult<void> read(uint64_t offset, uint32_t* out, size_t n);
    // An upper bound of the stream's length, to refuse damaged frequencies
    // before allocating for them.
    uint64_t max_values() const { return 128 * (initial_bit_widths_.len() + 1); }

private:
    void skip_blocks(uint64_t k);
    IoResult<void> decode_block(uint64_t r);
    OwnedBytes bit_widths_, positions_;
    OwnedBytes initial_bit_widths_, initial_positions_;
    std::array<uint32_t, 128> block_{};
    size_t block_len_ = 0;
    uint64_t block_offset_ = INT64_MAX;
    uint64_t anchor_offset_ = 0;
};

}  // namespace lumidex
