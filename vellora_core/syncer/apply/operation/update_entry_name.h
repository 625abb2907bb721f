// A pulled update_entry_name: the new name in the database, the folder cache
// and on disk; a name this system cannot hold makes the entry cloud-only.
#pragma once

#include "vellora_core/syncer/apply/operation/local_steps.h"

namespace vellora::core::syncer::remote::operation::update_entry_name {

OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry, std::string name, db::DateTime updated_at);

}  // namespace vellora::core::syncer::remote::operation::update_entry_name
