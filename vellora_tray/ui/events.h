// What can happen to the tray: `TrayEvent` with its variants, the status line
// `TrayStatus`, the signed-in `TrayUser`, and `TrayCommand`, the message of the
// tray command channel to the local server (a command the tray issues itself,
// or one it relays from the engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vellora_core/records/library_event.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/interface_events.h"
#include "vellora_server/server.h"

namespace vellora::tray {

// The status line of the popover; kinds 0 to 7.
struct TrayStatus {
    enum class Kind : std::uint8_t { Synced, Syncing, Paused, SyncDisabled, RemoteSpaceFull, DiskFull, CannotSync, Error };
    Kind kind = Kind::Synced;
    std::optional<std::string> text;  // Error only

    static TrayStatus error(std::optional<std::string> t) { return {Kind::Error, std::move(t)}; }
    static TrayStatus of(Kind k) { return {k, std::nullopt}; }

    // Stores `next` and answers true, unless it equals the stored status.
    bool update(TrayStatus next);
    // The text the popover shows.
    std::string display() const;
    // The status icon resource (301 to 305).
    int icon() const;
    friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

struct TrayUser {
    std::string name;
    std::int64_t id = 0;
    friend bool operator==(const TrayUser&, const TrayUser&) = default;
};

// The message of the tray command channel: `to_engine` for a command the tray
// issues itself, `to_clients` for one it relays from the engine to the desktop
// application's windows.
using TrayCommand = ::vellora::server::RoutedCommand;

namespace tray_event {
struct Core { core::records::LibraryEvent event; };
struct Quit {};
struct HidePopover {};
struct OpenMainWindow {};
struct OpenPreferencesWindow {};
struct ReloadSettings {};
struct CloseCurrentWindow {};
struct CloseBrowserView { std::uint64_t id = 0; };
struct StopServer {};
struct SpawnAutoUpdater {};
struct RevealEntry { std::int64_t id = 0; };
struct RevealLibrary {};
struct RevealLogs {};
struct LoadThumb {
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::string path;
    std::int64_t id = 0;
};
struct NewActivity { std::string name; std::int64_t id = 0; std::string picture; };
struct RemoveActivity { std::int64_t id = 0; };
struct UpdateActivity { std::string name; std::int64_t id = 0; std::optional<std::string> picture; };
struct ClearActivityList {};
struct RefreshActivityList {};
struct SetActivityCount { std::size_t count = 0; };
struct ThumbLoaded { std::vector<std::uint8_t> bytes; std::int64_t id = 0; };
struct UserUpdated { std::optional<TrayUser> user; };
struct StatusUpdated { TrayStatus status; };
struct App { protocol::AppEvent event; };
}  // namespace tray_event

using TrayEvent =
    std::variant<tray_event::Core, tray_event::Quit, tray_event::HidePopover, tray_event::OpenMainWindow,
                 tray_event::OpenPreferencesWindow, tray_event::ReloadSettings, tray_event::CloseCurrentWindow,
                 tray_event::CloseBrowserView, tray_event::StopServer, tray_event::SpawnAutoUpdater,
                 tray_event::RevealEntry, tray_event::RevealLibrary, tray_event::RevealLogs, tray_event::LoadThumb,
                 tray_event::NewActivity, tray_event::RemoveActivity, tray_event::UpdateActivity,
                 tray_event::ClearActivityList, tray_event::RefreshActivityList, tray_event::SetActivityCount,
                 tray_event::ThumbLoaded, tray_event::UserUpdated, tray_event::StatusUpdated, tray_event::App>;

// The variant's name, for logs and tests ("Quit", "StopServer", ...).
const char* event_name(const TrayEvent& e);

}  // namespace vellora::tray
