// Putting the content of one library file into the cloud: cut into blocks,
// each sealed under a fresh key and stored, and the block list registered
// under the content hash and kept in blocks.db. Content the cloud already
// has costs one call; blocks unchanged since the last local list are reused.
// Nothing is registered under a hash its content does not have.
#pragma once

#include "vellora_core/context/context.h"
#include "vellora_core/context/services.h"

namespace vellora::core::blocks {

// 32 or 8 characters of A-Z, a-z, 0-9 from the secure generator.
std::string random_secret();
std::string random_suffix();

class BlockUploader final : public Uploader {
public:
    Result<void, Error> upload(const CloudSide& ctx, const FileSide& file_side, const db::Entry& entry,
                               const std::filesystem::path& path) override;
};

// The uploader's and the chunker's "File changed during chunking".
bool is_file_changed(const Error& e);

}  // namespace vellora::core::blocks
