// The uploader's cut of a file: the blocks of chunker::chunk_file and the
// content hash of the same bytes, read and hashed on the data-parallel pool.
// Each task reads its own bytes with positioned reads. Where whole blocks make
// a content block, a task reads that content block in small pieces and feeds
// both hashes from each, so only a piece per worker is in memory; otherwise a
// window of blocks a few times the pool's size is, whatever the file's size.
// Each block's check is taken from the same reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/chunker/aead.h"
#include "libs/chunker/checksum.h"
#include "libs/chunker/error.h"
#include "platform/file_system.h"

namespace vellora::core::blocks {

struct FileCut {
    std::vector<chunker::LocalBlock> blocks;
    std::string content_hash;
    // One per block, in order: what a later read of the block is checked against.
    std::vector<chunker::PlainCheck> checks;
};

// Cuts the open file from its position to its end and closes it through
// `files`, also on failure; the blocks are those chunk_file gives for the
// same bytes. A file with no positions (a pipe) is cut serially.
Result<FileCut, chunker::Error> cut_file(platform::FileSystem& files, int fd, std::string_view media_type,
                                         const chunker::ChunkerOptions& options);
Result<FileCut, chunker::Error> cut_file_with_block_size(platform::FileSystem& files, int fd, std::uint64_t block_size,
                                                         const chunker::ChunkerOptions& options);

}  // namespace vellora::core::blocks
