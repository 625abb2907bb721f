// Deleting an entry for good: its file or folder on disk, its rows with
// everything below it, its cached folder nodes and, for a synchronised entry,
// the remote deletion.
#pragma once

#include <cstdint>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// `source`: the disk no longer has it (reported by the watcher). The file or
// folder leaves the disk only together with its rows: when the row delete
// fails, it is where it was.
ApiResult<MaybeEntry> delete_entry(LocalSide& ctx, bool source, const Entry& entry);

namespace delete_entry_ops {
ApiResult<MaybeEntry> remove_rows(db::fe::FeStore& store, std::int64_t id);
}

}  // namespace vellora::core::api
