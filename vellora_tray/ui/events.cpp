/*
 * Decides when a status counts as changed, and maps statuses to text and icon and events to names.
 */
#include "vellora_tray/ui/events.h"

namespace vellora::tray {

bool TrayStatus::update(TrayStatus next) {
    // Text counts only between two errors: Error "a" to Error "b" is a change, while two Synced
    // statuses are equal whatever their text.
    if (next.kind == kind && (kind != Kind::Error || next.text == text)) return false;
    *this = std::move(next);
    return true;
}

std::string TrayStatus::display() const {
    switch (kind) {
        case Kind::Synced: return "已同步";
        case Kind::Syncing: return "正在同步 ...";
        case Kind::Paused: return "已暂停同步";
        case Kind::SyncDisabled: return "同步已关闭";
        case Kind::RemoteSpaceFull: return "同步空间已满";
        case Kind::DiskFull: return "磁盘空间已满";
        case Kind::CannotSync: return "无法同步";
        case Kind::Error: return text.value_or("网络异常");
    }
    return {};
}

int TrayStatus::icon() const {
    switch (kind) {
        case Kind::Synced: return 301;
        case Kind::Syncing: return 302;
        case Kind::Paused: return 303;
        case Kind::Error: return 305;
        // SyncDisabled, RemoteSpaceFull, DiskFull and CannotSync share this icon and differ only
        // in their text.
        default: return 304;
    }
}

const char* event_name(const TrayEvent& e) {
    // Must follow the order of the TrayEvent alternatives, since index() selects the name; the
    // assertion below checks the count, not the order.
    static constexpr const char* kNames[] = {
        "Core", "Quit", "HidePopover", "OpenMainWindow", "OpenPreferencesWindow", "ReloadSettings",
        "CloseCurrentWindow", "CloseBrowserView", "StopServer", "SpawnAutoUpdater", "RevealEntry", "RevealLibrary",
        "RevealLogs", "LoadThumb", "NewActivity", "RemoveActivity", "UpdateActivity", "ClearActivityList",
        "RefreshActivityList", "SetActivityCount", "ThumbLoaded", "UserUpdated", "StatusUpdated", "App"};
    static_assert(std::size(kNames) == std::variant_size_v<TrayEvent>);
    return kNames[e.index()];
}

}  // namespace vellora::tray
