// The hidden tray window: it owns the notify icon and the popover, answers the
// icon's mouse callbacks, re-adds the icon when the taskbar is recreated, and
// shows or hides the popover. It is never shown itself.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/desktop.h"
#include "vellora_tray/ui/dispatch.h"
#include "vellora_tray/ui/popover.h"

namespace vellora::tray::ui {

inline constexpr std::uint32_t WM_TRAY_ICON = platform::wm::APP + 1;           // 0x8001
inline constexpr std::uint32_t WM_TRAY_POPOVER_CHECK = platform::wm::APP + 2;  // 0x8002
inline constexpr std::uint32_t kIconId = 1001;
inline constexpr std::uint32_t kNotifyIconDataSize = 976;
inline constexpr std::uint32_t WS_EX_NOACTIVATE = 0x08000000;

class TrayWindow {
public:
    static std::unique_ptr<TrayWindow> create(platform::Desktop& desktop, std::shared_ptr<Dispatcher> dispatcher);
    ~TrayWindow() = default;

    void add_icon();
    void remove_icon();
    void toggle_popover();
    void check_popover();

    platform::WindowHandle hwnd() const { return hwnd_; }
    Popover* popover() { return popover_.get(); }
    bool icon_added() const { return icon_added_; }
    const std::optional<platform::Icon>& icon() const { return icon_; }

    static std::int64_t window_proc(platform::Desktop& desktop, platform::WindowHandle h, std::uint32_t msg,
                                    std::uint64_t wparam, std::int64_t lparam, void* param);
    // The id of "TaskbarCreated", registered at WM_CREATE.
    static std::uint32_t taskbar_created_message();

private:
    TrayWindow(platform::Desktop& desktop, std::shared_ptr<Dispatcher> dispatcher)
        : desktop_(desktop), dispatcher_(std::move(dispatcher)) {}
    platform::NotifyIconData icon_data() const;

    platform::Desktop& desktop_;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<Popover> popover_;
    platform::WindowHandle hwnd_ = 0;
    std::optional<platform::Icon> icon_;
    bool icon_added_ = false;
};

}  // namespace vellora::tray::ui
