// Moving an entry to the trash and bringing it back: the file or folder on
// disk (into the trash directory of the metadata folder and out again), the
// row (re-parented, renamed to a free name, its former folder recorded), the
// folder cache and the remote event log. Disk and database stay in step: when
// the database write fails, the disk step is undone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// `as_backup`: the local file is already gone; the row alone goes to the trash
// under a deletion-backup name. `to_parent_id` none: the trash folder. A name
// taken in the destination, in the library or on disk, gets the next free
// "-(n)" variant; nothing on disk is ever replaced.
ApiResult<void> move_entry_to_trash(LocalSide& ctx, bool as_backup, std::int64_t id,
                                    std::optional<std::int64_t> to_parent_id);

// Back to the folder its source_path names (the root without one). Only
// entries inside the trash are restored (Error::UnsupportedEntryOperation
// otherwise); none when no entry has the id.
ApiResult<MaybeEntry> restore_trash_entry(LocalSide& ctx, const Workers& workers, std::int64_t id);

// The path of a folder relative to the library root as a trashed entry's
// source_path records it ("" for the root); none for a folder that lies in
// the trash or is not cached.
std::optional<std::string> folder_relative_path_text(const db::fe::FeStore& store, std::int64_t folder_id);

namespace restore_trash_entry_ops {
// The row and the disk part of a restore into `to_parent_id`; none when the
// row vanished (then the disk is left as it was).
ApiResult<MaybeEntry> restore_entry(LocalSide& ctx, const Workers& workers, const Entry& entry,
                                    std::int64_t to_parent_id, db::DateTime updated_at);
}  // namespace restore_trash_entry_ops

}  // namespace vellora::core::api
