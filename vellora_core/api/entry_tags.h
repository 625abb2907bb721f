// The tags of an entry: adding or replacing tag ids, and taking ids away. The
// tags text holds decimal ids joined by "|", each once, in the order first
// added; no tags is no text at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// `is_add` adds the ids to the entry's tags, else replaces them. Folders carry
// no tags (none). An unchanged text returns the entry as fetched.
ApiResult<MaybeEntry> update_entry_tags(Stores& ctx, std::int64_t id, std::vector<std::int64_t> new_tags, bool is_add);
// Replaces the entry's tags by the list `edit` makes of the entry as stored
// when the write runs (read and write are one operation of the writer, so a
// change written meanwhile by another caller is kept); logged and recorded as
// a replacement by that list. `edit` runs on the writer: it only computes.
// Folders carry no tags (none).
using TagsOfStored = std::function<std::vector<std::int64_t>(const Entry& stored)>;
ApiResult<MaybeEntry> edit_entry_tags(Stores& ctx, std::int64_t id, const TagsOfStored& edit);
// Takes every listed id away (all its occurrences).
ApiResult<MaybeEntry> remove_entry_tags(Stores& ctx, std::int64_t id, std::vector<std::int64_t> tag_ids);

// The ids without repeats (first place kept); none for an empty list.
std::optional<std::vector<std::int64_t>> ids_to_u64(const std::vector<std::int64_t>& ids);

}  // namespace vellora::core::api
