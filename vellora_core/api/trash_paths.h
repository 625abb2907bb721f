// The paths and names of the trash: the path a trashed entry is restored to
// and the name of a trash backup, a file name with a suffix before its
// extension.
#pragma once

#include <string>
#include <string_view>

#include "libs/paths/paths.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::api {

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

}  // namespace vellora::core::api
