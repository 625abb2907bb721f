// Pushing the local change log to the cloud: the oldest rows in one batch,
// removed by the batch's id range once the cloud has accepted them.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core {
struct CloudSide;
struct Stores;
}

namespace vellora::core::syncer::remote::event::push {

// The number of rows sent and removed (0: the log was empty, nothing sent).
Result<std::uint64_t, Error> push_events(Stores& ctx, const CloudSide& cloud_side, std::uint32_t limit);

}  // namespace vellora::core::syncer::remote::event::push
