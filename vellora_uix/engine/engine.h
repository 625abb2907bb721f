// Engine start and the main loop. `start` runs the engine thread "MainLoop",
// which builds the Application and then handles one message at a time: it
// waits at most 100 ms on its two inbound channels (tried in a fresh random
// order each time, so neither starves), ticks after a message once 200 ms have
// passed since the last tick, and on a quiet turn ticks and collects garbage.
// A Shutdown command ends the loop after its handler ran; what is still queued
// is dropped.
#pragma once

#include <optional>

#include "base/result.h"
#include "libs/settings/settings.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/runtime.h"
#include "vellora_protocol/engine_channel.h"
#include "vellora_uix/engine/services.h"

namespace vellora::uix {

// What the server and the tray keep: the way in and the way out.
struct EngineHandle {
    protocol::EngineInput input;
    protocol::EngineOutput output;
};

struct StartError {
    const char* message() const { return "Failed to start app"; }
};

// The composition root of the core: makes the per-user folders and composes
// the `Providers` every library opens with (the key-store key, the program's
// temporary folder, each component's `install`). Blocks until the Application
// is built; fails when it cannot be (the engine thread logs "Failed to start
// app" with the cause).
Result<EngineHandle, StartError> start(settings::Settings settings,
                                       std::optional<core::library::RuntimeHandle> runtime = std::nullopt,
                                       Services services = {});

}  // namespace vellora::uix
