// Queues one change for the cloud in the remote event log.
#pragma once

#include <cstdint>

#include "vellora_core/api/op_frame.h"
#include "vellora_core/syncer/records/remote_event.h"

namespace vellora::core::api {

inline ApiResult<void> queue_remote(Stores& ctx, std::int32_t revision, syncer::remote::Operation op) {
    return syncer::remote::event::create_remote_event(ctx.database(), revision, op);
}

}  // namespace vellora::core::api
