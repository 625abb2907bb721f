// The folder import of a new library: every file and folder below the root
// becomes an entry, with the progress kept under "config.library.import".
#pragma once

#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/util/error.h"

namespace vellora::core::syncer::import {

Result<void, Error> import_library(Context& ctx, fs::FsContext& fsx);

}  // namespace vellora::core::syncer::import
