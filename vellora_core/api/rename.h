// Renaming an entry (on disk and in the library) and storing the audio or
// video metadata of an entry.
#pragma once

#include <cstdint>
#include <string_view>

#include "vellora_core/api/op_frame.h"
#include "vellora_core/media/metadata.h"

namespace vellora::core::api {

// `from_fs`: the disk already carries the new name. None when nothing was
// written. A file or folder on disk at the new path that is not the entry
// itself is never replaced: the rename is refused as a duplicate.
ApiResult<MaybeEntry> update_entry_name(LocalSide& ctx, bool from_fs, std::int64_t id, std::string_view name);

ApiResult<void> update_media_metadata(Stores& ctx, const Entry& entry, media::MediaMetadata metadata);

}  // namespace vellora::core::api
