// The first state a client sees: every top-level part of the tree written
// from the engine's current data, then either the whole tree as one patch
// (a client is connected) or nothing (the queue is emptied).
#pragma once

#include <optional>

#include "libs/codec/value.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::state {

// Values that the sidebar and the command palette build. A part left empty
// is not written (those components come with their own issues).
struct PageParts {
    std::optional<codec::Value> folders_all;  // "/~:folders|all"
    std::optional<codec::Value> sidebar;      // "/sidebar"
    std::optional<codec::Value> commander;    // "/commander"
};

// The twelve writes in order, then flush_all_state or discard_changes.
void init_state(StateSync& sync, const AppState& app, PageParts parts, bool client_connected);
// Set of "/settings/auth".
void sync_auth_state(StateSync& sync, const AppState& app);

}  // namespace vellora::uix::state
