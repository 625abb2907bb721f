// A pulled create_entry: the cloud's copy of an entry becomes a local entry
// (its row, its folder-cache node and, for a folder, the directory on disk).
#pragma once

#include "vellora_core/syncer/apply/operation/local_steps.h"
#include "vellora_core/syncer/records/remote_entry.h"

namespace vellora::core::syncer::remote::operation::create_entry {

// The entry now in the library, none when skipped, or the error.
OpResult<MaybeEntry> apply(LocalSide& ctx, RemoteEntry remote);

}  // namespace vellora::core::syncer::remote::operation::create_entry
