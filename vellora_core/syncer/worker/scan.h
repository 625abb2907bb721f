// The library scan: brings the entries in line with the library folder after
// the program was closed, in one breadth-first pass over the folders,
// matching by name, then by file identity, then resolving what is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/syncer/worker/handler.h"
#include "vellora_core/util/error.h"

namespace vellora::core::syncer::scan {

// `held_back` is set when a file or folder was not taken in for want of
// descriptors, memory, a working disk or the database; `refused` when a
// folder was passed over because it may not be read; `unread` receives the
// files and folders that were not taken in because the system refused
// reading them.
Result<void, Error> scan_library(Context& ctx, fs::FsContext& fsx, bool* held_back = nullptr, bool* refused = nullptr,
                                 handler::RefusedPaths* unread = nullptr);
// The same for the tree of one folder in the library (none when the folder
// is gone, lives only in the cloud or lies in the trash).
Result<void, Error> scan_folder(Context& ctx, fs::FsContext& fsx, std::int64_t folder_id,
                                handler::RefusedPaths* unread = nullptr);
// A file a scan or a notice could not read, once a change of its mode opens
// it or it is gone. With `spared`, the entry a scan left as it was because
// the file may be its own, moved: the file gets the rules the scan would have
// given it, and that entry, when the file is not its own, is settled as the
// scan would have settled it. Without, the same rules for a file no entry
// names whose inode an entry records elsewhere (moved while it was closed);
// false, with nothing done, for any other file. Refused again, the entries
// stay as they are and the file is in `unread` again.
Result<bool, Error> settle_refused_file(Context& ctx, fs::FsContext& fsx, const std::filesystem::path& path,
                                        std::optional<std::int64_t> spared, handler::RefusedPaths* unread = nullptr);

}  // namespace vellora::core::syncer::scan
