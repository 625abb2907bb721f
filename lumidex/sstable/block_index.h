// The block index of a sorted string table: one entry per block (a key bound,
// the block's byte range and first ordinal), stored as CBOR after the blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumidex/common/io_error.h"

namespace lumidex::sstable {

using common::Bytes;
using common::IoResult;

struct BlockAddr {
    uint64_t start = 0;  // byte range [start, end) from the start of the table
    uint64_t end = 0;
    uint64_t first_ordinal = 0;
    bool operator==(const BlockAddr&) const = default;
};

struct BlockMeta {
    std::vector<uint8_t> last_key_or_greater;
    BlockAddr block_addr;
};

class SSTableIndex {
public:
    SSTableIndex() = default;
    explicit SSTableIndex(std::vector<BlockMeta> blocks) : blocks_(std::move(blocks)) {}

    // Any decoding problem fails the whole load (invalid data with its cause).
    static IoResult<SSTableIndex> load(Bytes bytes);

    size_t num_blocks() const { return blocks_.size(); }
    const std::vector<BlockMeta>& blocks() const { return blocks_; }
    std::optional<BlockAddr> get_block(size_t i) const;
    std::optional<size_t> locate_with_key(Bytes key) const;
    std::optional<BlockAddr> get_block_with_key(Bytes key) const;
    std::optional<size_t> locate_with_ord(uint64_t ord) const;
    std::optional<BlockAddr> get_block_with_ord(uint64_t ord) const;

private:
    std::vector<BlockMeta> blocks_;
};

class SSTableIndexBuilder {
public:
    void add_block(Bytes last_key, uint64_t start, uint64_t end, uint64_t first_ordinal);
    void shorten_last_block_key_given_next_key(Bytes next_key);
    std::vector<uint8_t> serialize() const;
    const std::vector<BlockMeta>& blocks() const { return blocks_; }

private:
    std::vector<BlockMeta> blocks_;
};

// The separator shortening on its own: left must be < right (panics otherwise).
void shorten_key(std::vector<uint8_t>& left, Bytes right);

int compare_keys(Bytes a, Bytes b);

}  // namespace lumidex::sstable
