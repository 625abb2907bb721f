/*
 * Writes the engine's current data into the synchronised state tree, part by part, and then
 * decides what becomes of the queued changes. With a client the whole state is flushed; without
 * one the queue is dropped, but the tree keeps the values and can still be read. sync_auth_state
 * also stands alone, for a change of login that touches nothing else.
 */
#include "vellora_uix/state/initial_state.h"

#include "base/log.h"

namespace vellora::uix::state {

namespace {
constexpr std::string_view kInitialStateTarget = "vellora_uix::app::application";
}

void sync_auth_state(StateSync& sync, const AppState& app) {
    sync.update(StateChange::set("/settings/auth", app.auth_value()));
}

void init_state(StateSync& sync, const AppState& app, PageParts parts, bool client_connected) {
    log::trace(kInitialStateTarget, "app::init_state");
    sync_auth_state(sync, app);
    sync.update(StateChange::set("/status/connection-state", app.connection_state_value()));
    sync.update(StateChange::set("/status/sync-state", app.sync_state_value()));
    // Merged and not set, because "/settings/auth" was written above and other members may already
    // be there; replacing the whole object would lose them.
    sync.update(StateChange::merge("/settings", app.settings_value()));
    // Set again at each connection, and most often unchanged since.
    if (parts.folders_all) sync.update_if_changed(StateChange::set("/~:folders|all", std::move(*parts.folders_all)));
    if (parts.sidebar) sync.update_if_changed(StateChange::set("/sidebar", std::move(*parts.sidebar)));
    if (parts.commander) sync.update_if_changed(StateChange::set("/commander", std::move(*parts.commander)));
    sync.update(StateChange::set("/~:tags|all", app.tags_value()));
    sync.update(StateChange::set("/~:tags|groups", app.tag_groups_value()));
    sync.update(StateChange::set("/~:tags|recent", app.kv_state.recent_tags_value()));
    sync.update(StateChange::set("/~:tags|pasteboard", app.kv_state.copied_tags_value()));
    sync.update(StateChange::set("/~:colors|recent", app.kv_state.recent_colors_value()));
    if (client_connected) {
        log::info(kInitialStateTarget, "client connected, flush all state.");
        sync.flush_all_state();
    } else {
        log::trace(kInitialStateTarget, "client not connected, discard all changes.");
        // Only the pending changes go; a later snapshot still returns everything written above.
        sync.discard_changes();
    }
}

}  // namespace vellora::uix::state
