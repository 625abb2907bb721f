// The import of a library that already exists in the cloud: tag groups, tags,
// entries (with their folders on disk), folder attributes and media metadata,
// page by page on a connection attached to the calling thread.
#pragma once

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core {
struct CloudSide;
struct LocalSide;
}

namespace vellora::core::syncer::remote::import {

inline constexpr std::uint64_t kImportPageSize = 500;

// Success, or the error of the final commit; a failing phase is logged and
// the next one runs.
Result<void, Error> import_remote(LocalSide& ctx, const CloudSide& cloud_side);

}  // namespace vellora::core::syncer::remote::import
