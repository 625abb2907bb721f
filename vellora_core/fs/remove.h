// Small disk helpers of the core, over the file-system seam: making folders, removing files and folder
// trees, guards against a full disk or an oversized upload, reading a small
// file whole, and listing a folder oldest first. The *_locked forms bracket
// their change with a lockdown of the library's ignore rules, so the watcher
// does not report the program's own change back.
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
#include "libs/paths/paths.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {

using platform::FileSystem;

inline constexpr std::uint64_t kReservedFreeSpace = 2147483648ull;   // 2 GiB
inline constexpr std::uint64_t kMaxUploadFileSize = 10737418240ull;  // 10 GiB

// Makes the folder and every missing parent. A path that already exists, of
// whatever kind (a file of that name too), needs nothing. Errors are Error::Io.
Result<void, Error> ensure_dir_abs(platform::FileSystem& files, paths::AbsPath path);
Result<void, Error> ensure_dir(platform::FileSystem& files, const std::filesystem::path& path);
Result<void, Error> ensure_dir_owned(platform::FileSystem& files, std::filesystem::path path);
Result<void, Error> ensure_parent_dir(platform::FileSystem& files, const std::filesystem::path& path);
// As ensure_dir, with a Prefix lockdown on the topmost folder that is made.
Result<void, Error> ensure_dir_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);
Result<void, Error> ensure_parent_dir_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);

// A missing path is success. A symbolic link is removed itself, never what it
// points to, and no link inside a tree is followed. A refusal because the file
// is locked gives the locked-file FileError; other failures Error::Io.
Result<void, Error> remove_dir_all(platform::FileSystem& files, const std::filesystem::path& path);
Result<void, Error> remove_dir_all(platform::FileSystem& files, paths::AbsPath path);
Result<void, Error> remove_file(platform::FileSystem& files, const std::filesystem::path& path);
Result<void, Error> remove_file_owned(platform::FileSystem& files, std::filesystem::path path);
// A folder tree when the path is a folder (not a link to one), else a file.
Result<void, Error> remove_path(platform::FileSystem& files, const std::filesystem::path& path);
// The same under a Prefix lockdown of the removed path (none for a missing one).
Result<void, Error> remove_dir_all_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);
Result<void, Error> remove_file_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);
Result<void, Error> remove_path_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);

// Permission denied gives FileError "操作失败，文件被锁定：'<path>'" (forward
// slashes throughout); anything else Error::Io.
Error map_locked_file_error(std::error_code ec, const std::filesystem::path& path);

// Refuses a write of `needed` bytes that would leave less than 2 GiB free on
// the volume of `path` (Error::NotEnoughDiskSpace).
Result<void, Error> ensure_free_space(platform::FileSystem& files, const std::filesystem::path& path, std::uint64_t needed);
// Refuses a file larger than 10 GiB (Error::MaxFileSize).
Result<void, Error> ensure_max_file_size(platform::FileSystem& files, const std::filesystem::path& path);

// The whole file in one buffer; a file that became shorter meanwhile is an error.
Result<std::string, std::error_code> read_whole_file(platform::FileSystem& files, const std::filesystem::path& path);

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
