// The pulled changes of an entry's tag list and content record, and of the
// group of tags: database writes only, nothing on disk.
#pragma once

#include <vector>

#include "vellora_core/syncer/apply/operation/local_steps.h"
#include "vellora_core/syncer/records/remote_entry.h"

namespace vellora::core::syncer::remote::operation {

namespace update_entry_tags {
OpResult<MaybeEntry> apply(Stores& ctx, Entry entry, const std::vector<std::int64_t>& tag_ids, db::DateTime updated_at);
OpResult<MaybeEntry> apply_add(Stores& ctx, Entry entry, const std::vector<std::int64_t>& tag_ids,
                               db::DateTime updated_at);
// The ids of a tags text: trimmed, split at "|", pieces that do not read left out.
std::vector<std::int64_t> ids_of(const std::optional<std::string>& tags);
}  // namespace update_entry_tags

namespace update_entry_content {
OpResult<MaybeEntry> apply(Stores& ctx, Entry entry, std::int64_t size, std::string content_type,
                           std::string content_hash, db::Metadata metadata, db::DateTime updated_at);
}

namespace move_tags_to_group {
OpResult<void> apply(Stores& ctx, const std::vector<RemoteTag>& tags, std::optional<std::int64_t> group_id);
}

}  // namespace vellora::core::syncer::remote::operation
