// Writing files that must never be found torn: the bytes go to a temporary
// file in the same folder, which is flushed to disk and then renamed over the
// target; the folder is synced so the rename itself survives a crash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace vellora::platform {

// Creates or truncates `path`, writes all of `bytes` and flushes them to disk.
Result<void, OsError> write_file_synced(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode = 0644);
// Flushes the folder that holds `path`, making a rename or creation in it durable.
Result<void, OsError> sync_parent_dir(FileSystem& fs, const std::filesystem::path& path);
// Replaces `path` by a file holding `bytes`, through `path` + ".tmp". The
// folder is not created. On failure the file at `path` is as it was.
Result<void, OsError> replace_file_durably(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0644);

}  // namespace vellora::platform
