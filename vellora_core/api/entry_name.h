// The name a new entry is created under: checked as one path component, with
// the characters some platform refuses replaced by their full-width forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/name_holds.h"

namespace vellora::core::api {

// A valid name comes back unchanged; a name whose fault is a character that
// is not cross-platform comes back with every such character replaced
// (':' -> U+FF1A, '/' -> U+FF0F, ...). Any other fault (empty, 256 characters
// or more, not UTF-8) is Error::Path. Blanks at either end and the names "."
// and ".." are left for the caller's own check.
ApiResult<std::string> normalize_entry_name(std::string_view name);

// The first name from `name` on that no row has and no other creation, rename
// or move holds, held for the caller; `name` becomes it. The hold comes before
// the rows are asked, so one that writes its row and lets go in between is seen.
ApiResult<db::fe::NameHolds::Hold> hold_available_name(Stores& ctx, std::int64_t parent_id, std::string& name);

}  // namespace vellora::core::api
