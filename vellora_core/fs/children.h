// A folder's children in ascending ranking, read on the writer so that what
// the current operation wrote is seen too.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::fs {
Result<std::vector<db::Entry>, Error> children_by_ranking(db::fe::FeStore& store, std::int64_t folder_id);
}  // namespace vellora::core::fs
