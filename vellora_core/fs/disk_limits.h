// Guards of a write against a full disk and of an upload against an oversized
// file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {

inline constexpr std::uint64_t kReservedFreeSpace = 2147483648ull;   // 2 GiB
inline constexpr std::uint64_t kMaxUploadFileSize = 10737418240ull;  // 10 GiB

// Refuses a write of `needed` bytes that would leave less than 2 GiB free on
// the volume of `path` (Error::NotEnoughDiskSpace).
Result<void, Error> ensure_free_space(platform::FileSystem& files, const std::filesystem::path& path, std::uint64_t needed);
// Refuses a file larger than 10 GiB (Error::MaxFileSize).
Result<void, Error> ensure_max_file_size(platform::FileSystem& files, const std::filesystem::path& path);

}  // namespace vellora::core::fs::util
