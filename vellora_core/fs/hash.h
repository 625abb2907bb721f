// The content hash of a file: SHA-256 over the concatenated 32-byte SHA-256
// digests of its 4 MiB blocks, as 64 lowercase hex digits. Stored values and
// the cloud's block index depend on this exact construction; empty content
// has no block, so its hash is the SHA-256 of empty input.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "libs/paths/paths.h"
#include "platform/file_system.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

struct evp_md_ctx_st;

namespace vellora::core::fs::util {

inline constexpr std::size_t kHashBlockSize = 4194304;

using Digest = std::array<std::uint8_t, 32>;

// Streaming form: feed any split of the content, then finish once.
class BlockHasher {
public:
    BlockHasher();
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    void update(const void* data, std::size_t len);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Takes one finished block's digest, for callers that hash blocks apart.
    void add_block_digest(const Digest& block_digest);
    Digest finish();
    std::string finish_hex();

private:
    void close_block();
    evp_md_ctx_st* inner_;
    evp_md_ctx_st* outer_;
    std::size_t in_block_ = 0;
};

std::string to_hex(const Digest& d);
Digest sha256(const void* data, std::size_t len);

// Reads the file to its end (a short read is not taken for the end); large
// files have their blocks hashed on several cores with a fixed number of
// block buffers, so memory stays bounded whatever the file's size.
Result<std::string, std::error_code> content_hash(platform::FileSystem& files, const std::filesystem::path& path);
Result<std::string, std::error_code> content_hash(platform::FileSystem& files, paths::AbsPath path);

std::string content_hash_of_bytes(std::string_view bytes);
Digest content_hash_of_bytes_raw(std::string_view bytes);

// Same size and same content hash as the entry records. The size is compared
// first, so a changed size costs no reading. Error::Io for a file that cannot
// be examined; Error::FileError "File has no hash: <name>" when the entry has
// no hash.
Result<bool, Error> is_same_content(platform::FileSystem& files, const db::Entry& entry,
                                    const std::filesystem::path& path);
Result<bool, Error> is_same_content(platform::FileSystem& files, const db::Entry& entry, paths::AbsPath path);

}  // namespace vellora::core::fs::util
