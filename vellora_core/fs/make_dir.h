// Making folders over the file-system seam. The *_locked forms bracket their
// change with a lockdown of the library's ignore rules, so the watcher does not
// report the program's own change back.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "libs/paths/paths.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {

// Makes the folder and every missing parent. A path that already exists, of
// whatever kind (a file of that name too), needs nothing. Errors are Error::Io.
Result<void, Error> ensure_dir_abs(platform::FileSystem& files, paths::AbsPath path);
Result<void, Error> ensure_dir(platform::FileSystem& files, const std::filesystem::path& path);
Result<void, Error> ensure_dir_owned(platform::FileSystem& files, std::filesystem::path path);
Result<void, Error> ensure_parent_dir(platform::FileSystem& files, const std::filesystem::path& path);
// As ensure_dir, with a Prefix lockdown on the topmost folder that is made.
Result<void, Error> ensure_dir_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);
Result<void, Error> ensure_parent_dir_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const std::filesystem::path& path);

}  // namespace vellora::core::fs::util
