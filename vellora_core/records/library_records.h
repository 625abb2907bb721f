// The JSON form of the library's own rows as they travel to the desktop
// application: folder attributes, tags and tag groups, with the sort keys.
// The types are the database's; only their codec tables are declared here.
#pragma once

#include "libs/codec/fwd.h"
#include "vellora_core/db/model.h"

namespace vellora::core::db {

VL_CODEC_DECLARE_RECORD(Folder);    // 8 keys: "entry_id" ... "sort_order"
VL_CODEC_DECLARE_RECORD(Tag);       // 6 keys, "group_id" present even when null
VL_CODEC_DECLARE_RECORD(TagGroup);  // 6 keys
VL_CODEC_DECLARE_ENUM(SortBy);      // "id", "ranking", ..., "modification"
VL_CODEC_DECLARE_ENUM(SortOrder);   // "asc", "desc"

}  // namespace vellora::core::db
