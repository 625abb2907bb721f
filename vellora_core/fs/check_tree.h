// Whether an entry and everything below it may go to disk on every platform:
// each path is checked by components and by length, a folder before its
// children, depth first. Used before a tree moves to the trash or changes its
// sync mode.
#pragma once

#include "base/result.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::fs::validate {

// Error::Path with the first failure. An entry whose path cannot be built
// because a folder on the way is unknown passes; one whose name is not a
// single path component fails.
Result<void, Error> check_entry_tree(db::fe::FeStore& store, const db::Entry& entry);

}  // namespace vellora::core::fs::validate
