// Reading over the file-system seam: a small file whole, and a folder's items
// oldest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "platform/file_system.h"

namespace vellora::core::fs::util {

// The whole file in one buffer; a file that became shorter meanwhile is an error.
Result<std::string, std::error_code> read_whole_file(platform::FileSystem& files, const std::filesystem::path& path);
// The system refused the program access (a folder closed to it, say).
inline bool is_refused(std::error_code e) {
    return e == std::errc::permission_denied || e == std::errc::operation_not_permitted;
}

}  // namespace vellora::core::fs::util

namespace vellora::core::fs {

struct DirItemMeta {
    bool is_dir = false;
    bool is_symlink = false;
    bool is_regular = false;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::optional<std::chrono::system_clock::time_point> created;
};

struct DirItem {
    std::filesystem::path path;
    std::string name;
    std::optional<DirItemMeta> meta;  // of the item itself; links are not followed
};

// The items of one folder that the ignore patterns do not match (runtime
// rules are not asked), oldest creation first; equal times in any order.
Result<std::vector<DirItem>, std::error_code> read_dir_sorted(platform::FileSystem& files, const std::filesystem::path& path,
                                                             const fs_watch::IgnoreRules& rules);
// The listing's creation time, or now when it has none.
std::chrono::system_clock::time_point file_time_or_now(const DirItem& item);

}  // namespace vellora::core::fs
