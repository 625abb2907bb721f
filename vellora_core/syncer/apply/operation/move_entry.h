// A pulled move_entry: another folder, a new name or a new place in the
// folder's order, in the database, the folder cache and on disk.
#pragma once

#include "vellora_core/syncer/apply/operation/local_steps.h"

namespace vellora::core::syncer::remote::operation::move_entry {

OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry, std::int64_t to_parent_id, std::optional<std::string> name,
                           std::optional<std::int64_t> ranking, db::DateTime updated_at);

}  // namespace vellora::core::syncer::remote::operation::move_entry
