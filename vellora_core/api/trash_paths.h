// Small steps several operations (and the remote pull) share: two store
// writes that keep the folder cache in line, the path a trashed entry is
// restored to, a file name with a suffix before its extension, and the
// de-duplication of tag-id lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/paths/paths.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::api {

// Writes the new name (with its pinyin and `updated_at`, revision up by one);
// a stored folder re-links the cached paths below it.
ApiResult<MaybeEntry> apply_name(db::fe::FeStore& store, std::int64_t id, std::string name, db::DateTime updated_at);

// Makes the entry and everything below it local-only; a stored folder marks
// its cached subtree local-only too.
ApiResult<MaybeEntry> apply_only_local(db::fe::FeStore& store, std::int64_t id);

// Whether a stored source path names a folder below the root: not empty, and
// no component empty, "." or "..", nor holding a "\\" or a NUL.
bool source_path_usable(std::string_view text);

// The library root joined with the trashed entry's source_path and its name.
// A source path that is not usable, or whose join leaves the root, counts as
// none (the root). The name must be one path component; otherwise
// Error::InvalidPath.
ApiResult<paths::AbsPathBuf> restore_path(const db::fe::FeStore& store, const Entry& entry);

// The suffix goes before the extension: photo.jpg -> photo-S.jpg,
// .env -> S.env, README -> README-S.
std::string name_with_suffix(std::string_view name, std::string_view suffix);

// The ids without repeats (first place kept); none for an empty list.
std::optional<std::vector<std::int64_t>> ids_to_u64(const std::vector<std::int64_t>& ids);

}  // namespace vellora::core::api
