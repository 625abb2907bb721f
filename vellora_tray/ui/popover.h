// The popover: the small window beside the notify icon with the user's name,
// three header icons, the activity list and the status line. A modeless
// dialog owned by the tray window, created hidden; its commands leave it only
// as tray events.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/desktop.h"
#include "vellora_tray/ui/dispatch.h"
#include "vellora_tray/ui/listview.h"

namespace vellora::tray::ui {

inline constexpr std::uint32_t DWMWA_WINDOW_CORNER_PREFERENCE = 33, DWMWCP_ROUND = 2;

class Popover {
public:
    static std::unique_ptr<Popover> create(platform::Desktop& desktop, platform::WindowHandle owner,
                                           std::shared_ptr<Dispatcher> dispatcher);

    // Places the popover next to the icon, on the side away from the taskbar, and shows it.
    void show_at(const platform::Rect& taskbar, const platform::Rect& icon);
    void hide();
    void set_user_name(std::string_view name);
    void set_status(const TrayStatus& status);

    bool visible() const { return visible_; }
    bool dropdown_open() const { return dropdown_open_; }
    platform::WindowHandle hwnd() const { return hwnd_; }
    ListView& list() { return list_; }
    const std::array<std::optional<platform::Icon>, 5>& status_icons() const { return status_icons_; }

    static std::int64_t dialog_proc(platform::Desktop& desktop, platform::WindowHandle h, std::uint32_t msg,
                                    std::uint64_t wparam, std::int64_t lparam, void* param);

private:
    Popover(platform::Desktop& desktop, platform::WindowHandle owner, std::shared_ptr<Dispatcher> dispatcher)
        : desktop_(desktop), owner_(owner), dispatcher_(dispatcher), list_(desktop, std::move(dispatcher)) {}
    void init_dialog_first(platform::WindowHandle h);
    void init_dialog_second();
    void on_command(std::uint32_t id, std::uint32_t code);
    void toggle_dropdown();

    platform::Desktop& desktop_;
    platform::WindowHandle hwnd_ = 0;
    platform::WindowHandle owner_ = 0;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::array<std::optional<platform::Icon>, 5> status_icons_;
    ListView list_;
    bool visible_ = false;
    bool dropdown_open_ = false;
};

}  // namespace vellora::tray::ui
