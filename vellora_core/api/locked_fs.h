// Disk steps the program makes in the watched library folder, hidden from
// the file-system watcher by a lockdown of exactly the paths concerned.
#pragma once

#include <filesystem>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// Creates the directory with its missing parents. An existing path succeeds at
// once; otherwise the topmost missing directory is locked down for the
// duration of the call, then created (Error::Io).
ApiResult<void> create_dir_locked(FileSide& ctx, const std::filesystem::path& path);

}  // namespace vellora::core::api
