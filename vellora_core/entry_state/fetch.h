// The content fetch step's file work: copying a file under the watcher's
// lockdown, and moving a differing file aside before a download.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs {

// Copies `from` over `to` while the watcher ignores `to`. The same path is
// success; a source that cannot be read is its I/O error. The copy is synced
// and takes the name whole.
Result<void, Error> copy_file_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules,
                                     const std::filesystem::path& from, const std::filesystem::path& to);

// The same copy, which takes the name only when the bytes written have
// `content_hash`: false, with `to` as it was, when `from` holds other content.
Result<bool, Error> copy_content_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules,
                                        const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::string& content_hash);

// Renames the file at `path` to the first free "<stem> (N)<ext>" beside it,
// never replacing anything; gives the new path, which the watcher then
// reports as a new file.
Result<std::filesystem::path, Error> move_aside(platform::FileSystem& files, const fs_watch::IgnoreRules& rules,
                                                const std::filesystem::path& path);

}  // namespace vellora::core::fs
