// Cutting a file into fixed 2 MiB blocks with a weak rolling hash and a
// SHA-256 per block, the descriptor text that says how a block was cut and
// sealed, and the comparison of two block lists by position.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/chunker/error.h"
#include "platform/file_system.h"

namespace vellora::chunker {

inline constexpr std::uint64_t kBlockSize = 2097152;

struct ChunkerOptions {
    std::uint8_t encryption = 3;
    bool pad_last_block = false;

    // "<kind hex>:2:2:<0|1>".
    std::string descriptor() const;
    friend bool operator==(const ChunkerOptions&, const ChunkerOptions&) = default;
};

std::uint8_t default_encryption();
Result<ChunkerOptions, Error> parse_descriptor(std::string_view text);

// One block of the cut.
struct Chunk {
    std::string hash;
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t weak_hash = 0;
};

// A block of a local file as the uploader handles it.
struct LocalBlock {
    std::string hash;
    std::string chunker;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t weak_hash = 0;
    friend bool operator==(const LocalBlock&, const LocalBlock&) = default;
};

// The block size chosen for a media type: the same for every type.
std::uint64_t block_size_for(std::string_view media_type);

std::uint32_t weak_hash(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Sees the plain bytes of each block as they are read (before padding), in
// file order: the caller's way of hashing the whole content from the same read.
using BlockBytes = std::function<void(std::span<const std::uint8_t>)>;

// Cuts the open file from its position to its end and closes it, also on failure.
Result<std::vector<LocalBlock>, Error> chunk_file(int fd, std::string_view media_type, const ChunkerOptions& options,
                                                  const BlockBytes& on_bytes = {});

// One step of the cut: none at the end of the file.
struct ReadState {
    int fd = -1;
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t block_size = kBlockSize;
    bool pad = false;
    platform::FileSystem* files = nullptr;  // the reads go through it; the machine's when none
};
Result<std::optional<Chunk>, Error> read_block(ReadState& state, const BlockBytes& on_bytes = {});

struct BlockDiff {
    std::vector<LocalBlock> unchanged;
    std::vector<LocalBlock> changed;
};
BlockDiff diff_blocks(std::vector<LocalBlock> old_blocks, std::vector<LocalBlock> new_blocks);

}  // namespace vellora::chunker
