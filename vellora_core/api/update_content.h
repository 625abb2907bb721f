// The content of a file entry rather than its attributes: new content found
// on disk (the processing bits start again, the old content's leftovers are
// cleaned up later), and the announcement that the current content is in the
// cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// `entry` is the caller's copy, not read again. Status becomes LOCAL_BLOB
// plus REMOTE when the entry had it. None for a folder or a missing row.
ApiResult<MaybeEntry> update_entry_content(Stores& ctx, const Workers& workers, const Entry& entry, std::int64_t size,
                                           std::string content_type, std::string content_hash, db::Metadata metadata,
                                           std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime);

namespace update_entry_content_ops {
// The revision goes up by one, the cloud gets update_entry_content, then
// REMOTE_BLOB is set. None for a folder or an entry without REMOTE.
ApiResult<MaybeEntry> update_remote_entry_content(Stores& ctx, const Entry& entry);
}  // namespace update_entry_content_ops

}  // namespace vellora::core::api
