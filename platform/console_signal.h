// The console's control signal: one process-wide handler for Ctrl-C (SIGINT,
// SIGTERM, which a session manager sends at logout, and SIGHUP, sent when the
// terminal closes), run on a thread of
// its own. The handler answers false when it could not pass the signal on;
// the thread then ends with "Could not send signal on channel.".
#pragma once

#include <functional>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

// Fails when a handler is already installed or the signals cannot be taken.
Result<void, OsError> set_ctrl_c_handler(std::function<bool()> handler);

}  // namespace vellora::platform
