// Removing files and folder trees over the file-system seam, and the error a
// refused removal gives. The *_locked forms bracket their change with a
// lockdown of the library's ignore rules, so the watcher does not report the
// program's own change back.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "libs/paths/paths.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {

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

}  // namespace vellora::core::fs::util
