// Small disk helpers of the core.
#pragma once

#include "base/result.h"
#include "libs/paths/paths.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {

// Makes the folder and every missing parent. A path that already exists, of
// whatever kind (a file of that name too), needs nothing. Errors are Error::Io.
Result<void, Error> ensure_dir_abs(paths::AbsPath path);

}  // namespace vellora::core::fs::util
