// Sync-mode operations: making an entry (or a folder with everything below
// it) cloud-only, local-only, or normal again, with the disk and cloud steps
// each switch needs.
#pragma once

#include <cstdint>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// Cloud-only. `keep_files` false also removes the local copies (only those of
// entries; a folder that still holds other files stays on disk).
ApiResult<MaybeEntry> update_entry_only_online(LocalSide& ctx, bool keep_files, std::int64_t id);
// Local-only; asks the cloud to delete the entry.
ApiResult<MaybeEntry> update_entry_only_local(Stores& ctx, std::int64_t id);
// Back to normal; a local-only folder tree is announced to the cloud, a
// cloud-only folder tree is created on disk.
ApiResult<MaybeEntry> update_entry_sync_normal(LocalSide& ctx, std::int64_t id);

// Whether the entry's local files (all below a folder) are still the content
// the cloud has: only then may they go for a cloud-only place.
ApiResult<bool> local_copies_in_cloud(LocalSide& ctx, const Entry& entry);

// The steps, also for the sync code.
ApiResult<void> remove_local_file(LocalSide& ctx, const Entry& entry);
ApiResult<void> remove_local_folder(LocalSide& ctx, const Entry& folder);
ApiResult<void> remote_create_folder(Stores& ctx, const Entry& folder);
ApiResult<void> fs_create_folder(LocalSide& ctx, const Entry& folder);

}  // namespace vellora::core::api
