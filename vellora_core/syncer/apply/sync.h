// The repair of a local entry from its cloud copy: by id (the copy fetched
// here, every failure only logged) and from a copy the caller holds.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/syncer/records/remote_entry.h"
#include "vellora_core/util/error.h"

namespace vellora::core {
struct CloudSide;
struct LocalSide;
}

namespace vellora::core::syncer::remote::sync {

// True once the local entry agrees with its cloud copy; false when the cloud
// has none or the repair failed, which leaves the record to the hash tree.
bool fix_local_entry(LocalSide& ctx, const CloudSide& cloud_side, std::int64_t id);

// Ids up to 10000 are left alone (success, nothing written).
Result<void, Error> update_local_entry(LocalSide& ctx, RemoteEntry remote);

}  // namespace vellora::core::syncer::remote::sync
