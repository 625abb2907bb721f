// The records that describe content stored in the cloud: one block and its
// object, the block list of a file, and the cloud's answer to a stored
// object; their JSON forms, and the block list's compact text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "libs/chunker/checksum.h"
#include "libs/chunker/error.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "libs/codec/value.h"

namespace vellora::files {

struct Block {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t weak_hash = 0;
    std::string hash;
    std::string bucket;
    std::string suffix;
    std::string secret;
    std::string chunker;
    friend bool operator==(const Block&, const Block&) = default;
};

struct BlockIndex {
    std::string file_hash;
    std::vector<Block> blocks;
    std::optional<std::int64_t> size;
    std::optional<std::string> content_type;
    friend bool operator==(const BlockIndex&, const BlockIndex&) = default;
};

struct RemoteBlob {
    std::string hash;
    std::string bucket;
    std::string suffix;
    std::string secret;
    std::string chunker;
    std::uint64_t size = 0;

    // The fields and values with the secret left out.
    std::string debug_without_secret() const;
};

VL_CODEC_DECLARE_RECORD(Block);
VL_CODEC_DECLARE_RECORD(BlockIndex);
VL_CODEC_DECLARE_RECORD(RemoteBlob);

// "[{...},{...}]" with the keys in declared order and no white space.
std::string write_blocks(const std::vector<Block>& blocks);
Result<std::vector<Block>, codec::Error> read_blocks(std::string_view text);
Result<Block, codec::Error> read_block(const codec::Value& v);
Result<BlockIndex, codec::Error> read_block_index(const codec::Value& v);
Result<RemoteBlob, codec::Error> read_remote_blob(const codec::Value& v);

chunker::LocalBlock to_local(const Block& b);

// The library's own error: a chunker error or an I/O error.
struct Error {
    std::optional<chunker::Error> chunker;
    std::error_code io;
    std::string text() const { return chunker ? chunker->text() : io.message(); }
};

}  // namespace vellora::files
