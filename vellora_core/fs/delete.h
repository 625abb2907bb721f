// What becomes of an entry whose file or folder is gone from disk: content
// that is safe in the cloud stays as a cloud-only entry in the trash under a
// deletion-backup name; anything else leaves the library. Folders are handled
// child by child first. The disk is never touched here.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::del {

Result<void, Error> on_local_entry_missing(FsContext& ctx, const db::Entry& entry);
Result<void, Error> delete_unsynced_descendants(FsContext& ctx, std::int64_t folder_id);
Result<void, Error> delete_local_entry(FsContext& ctx, const db::Entry& entry);

}  // namespace vellora::core::fs::del
