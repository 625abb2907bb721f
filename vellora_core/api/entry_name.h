// The name a new entry is created under: checked as one path component, with
// the characters some platform refuses replaced by their full-width forms.
#pragma once

#include <string>
#include <string_view>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// A valid name comes back unchanged; a name whose fault is a character that
// is not cross-platform comes back with every such character replaced
// (':' -> U+FF1A, '/' -> U+FF0F, ...). Any other fault (empty, 256 characters
// or more, not UTF-8) is Error::Path. Blanks at either end and the names "."
// and ".." are left for the caller's own check.
ApiResult<std::string> normalize_entry_name(std::string_view name);

}  // namespace vellora::core::api
