// Pulled moves into the trash and restores out of it: rows, folder cache and
// the file or folder between the library folder and the trash directory.
#pragma once

#include "vellora_core/syncer/apply/operation/local_steps.h"

namespace vellora::core::syncer::remote::operation {

namespace move_entry_to_trash {
OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry, std::int64_t to_parent_id, std::optional<std::string> to_name,
                           std::optional<std::string> source_path, std::optional<db::DateTime> updated_at);
}

namespace restore_trash_entry {
OpResult<MaybeEntry> apply(LocalSide& ctx, const Workers& workers, Entry entry, std::int64_t to_parent_id,
                           std::optional<db::DateTime> updated_at);
}

}  // namespace vellora::core::syncer::remote::operation
