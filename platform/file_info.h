// File identity and times: what the core reads of a file's metadata in one
// call. On Linux the identity is the inode number and the creation time is the
// statx birth time, absent when the file system does not keep one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/result.h"

namespace vellora::platform {

struct FileStat {
    uint64_t file_id = 0;  // st_ino
    uint64_t size = 0;
    bool is_directory = false;
    std::chrono::system_clock::time_point modified;
    std::optional<std::chrono::system_clock::time_point> created;
};

class FileInfo {
public:
    virtual ~FileInfo() = default;
    // Follows symbolic links, as opening the path would.
    virtual Result<FileStat, std::error_code> stat(const std::filesystem::path& path) const = 0;
    // Linux offers no way to set a birth time; this succeeds without doing anything.
    virtual Result<void, std::error_code> set_creation_time(const std::filesystem::path& path,
                                                            std::chrono::system_clock::time_point when) = 0;
};

// The machine's implementation.
FileInfo& file_info();

// A file time as the clock holds it. Times past what the clock spans (before
// 1678 or after 2262) stop at its ends instead of wrapping to the other end.
std::chrono::system_clock::time_point file_time(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace vellora::platform
