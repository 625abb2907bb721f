// A pulled delete_entry: the entry's rows (a folder's whole subtree), its
// cached folders and what of it the rows name on disk.
#pragma once

#include "vellora_core/syncer/apply/operation/local_steps.h"

namespace vellora::core::syncer::remote::operation::delete_entry {

// The deleted entry, none when nothing was deleted, or the error.
OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry);

}  // namespace vellora::core::syncer::remote::operation::delete_entry
