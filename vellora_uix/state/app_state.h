// AppState: what the engine knows about the open library outside the pages
// (settings and login, status, endpoints, caches of entries, tags and tag
// groups, the persisted interface state), and the values it shows at
// "/settings", "/settings/auth", "/~:tags|all" and "/~:tags|groups".
// Rebuilt for every opened library by the library-opening code; owned by the
// engine thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/codec/value.h"
#include "libs/settings/settings.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/entry.h"
#include "vellora_core/records/hosts.h"
#include "vellora_core/records/progress.h"
#include "vellora_core/records/status.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_uix/state/kv_state.h"
#include "vellora_uix/state/plugins.h"
#include "vellora_uix/state/sidebar.h"

namespace vellora::uix::state {

// The background reload of the sidebar's file counts.
enum class CountsRefresh : std::uint8_t { Idle, Running, Requested };

// The engine's plugin state: the repository manifest once it has loaded, and
// the installed plugins by id. It outlives a library switch.
struct PluginState {
    std::optional<plugins::Repository> repository;
    std::unordered_map<std::string, plugins::Plugin> installed;
};

struct AppState {
    settings::Settings settings;
    Sidebar sidebar;
    std::optional<core::records::Auth> auth;
    KvState kv_state;
    std::string client_version;
    std::map<std::int64_t, core::records::UiEntry> entries;
    std::map<std::int64_t, core::db::Tag> tags;
    std::map<std::int64_t, core::db::TagGroup> tag_groups;
    core::config::Hosts hosts;
    std::string file_server;  // http://127.0.0.1:<port>
    core::config::LibraryStatus status = core::config::LibraryStatus::Init;
    core::records::ConnectionState connection_state = core::records::ConnectionState::Init;
    core::records::SyncState sync_state;
    CountsRefresh counts_refresh = CountsRefresh::Idle;
    // Set while a large import runs: database changes are forwarded only.
    bool skip_events = false;
    PluginState plugins;

    // The ten members of "/settings".
    codec::Value settings_value() const;
    // null, or {"name":..,"phone":..}.
    codec::Value auth_value() const;
    // Logs "Failed to save settings" on failure.
    // False when the save failed; the failure is logged unless `quiet`.
    bool save_settings(bool force, bool quiet = false);

    std::optional<codec::Value> entry_value(std::int64_t id) const;
    // Both keep the Tags shortcut's count at the size of the tag cache.
    void upsert_tag(core::db::Tag tag);
    void remove_tag(std::int64_t id);
    void upsert_tag_group(core::db::TagGroup group);
    // {"~n<id>": tag, ...}
    codec::Value tags_value() const;
    // Tag groups by ranking.
    codec::Value tag_groups_value() const;

    codec::Value connection_state_value() const;  // "connecting"
    codec::Value sync_state_value() const;
};

codec::Value hosts_value(const core::config::Hosts& hosts);
codec::Value updates_value(const core::records::Updates& updates);
// "init", "finish_login", "finish_setting", "finish_import", "ready".
std::string_view status_text(core::config::LibraryStatus s);

}  // namespace vellora::uix::state
