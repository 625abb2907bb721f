// Moving an entry into another folder or to another place in its folder, on
// disk, in the database, in the folder cache and in the remote event log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vellora_core/api/entry_source.h"
#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// Without a ranking the store places the entry. Nothing on disk that the
// library does not own is replaced: an unknown file or folder at the target
// path is moved aside first, and so is the old entry's file with Replace.
ApiResult<MaybeEntry> move_entry(Context& ctx, bool source, std::int64_t id, std::int64_t to_parent_id,
                                 std::optional<std::int64_t> ranking, NameConflictAction conflict);

// A file needs REMOTE and REMOTE_BLOB, a folder REMOTE and every child in
// turn (Error::RemoteNotFound for the first one missing).
ApiResult<void> ensure_entry_uploaded(Stores& ctx, const Entry& entry);

namespace move_entry_ops {
// The store gives a moved entry (and a folder's subtree) the sync mode of a
// cloud-only or local-only parent but returns the row from before that step:
// this reads the row again in that case and brings the cached folders along.
ApiResult<Entry> follow_parent_mode(db::fe::FeStore& store, Entry moved);

ApiResult<MaybeEntry> apply_move(db::fe::FeStore& store, std::int64_t id, std::int64_t to_parent_id,
                                 std::optional<std::string> name, std::optional<std::int64_t> ranking,
                                 db::DateTime updated_at);

// What the file-system side does with an entry whose local copy is gone
// (kept as cloud-only, or dropped): the context's `local_entry_missing`. While
// it is empty a replaced entry stays in the library and its file is moved aside.
using LocalEntryMissing = LocalEntryMissingHandler;
}  // namespace move_entry_ops

}  // namespace vellora::core::api
