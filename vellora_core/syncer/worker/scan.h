// The library scan: brings the entries in line with the library folder after
// the program was closed, in one breadth-first pass over the folders,
// matching by name, then by file identity, then resolving what is missing.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/util/error.h"

namespace vellora::core::syncer::scan {

// `held_back` is set when a file or folder was not taken in for want of
// descriptors, memory, a working disk or the database; `refused` when a
// folder was passed over because it may not be read; `unread` receives the
// files that were not taken in because the system refused reading them.
Result<void, Error> scan_library(Context& ctx, fs::FsContext& fsx, bool* held_back = nullptr, bool* refused = nullptr,
                                 std::vector<std::filesystem::path>* unread = nullptr);
// The same for the tree of one folder in the library (none when the folder
// is gone, lives only in the cloud or lies in the trash).
Result<void, Error> scan_folder(Context& ctx, fs::FsContext& fsx, std::int64_t folder_id,
                                std::vector<std::filesystem::path>* unread = nullptr);

}  // namespace vellora::core::syncer::scan
