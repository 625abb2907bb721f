/*
 * Runs the tray window that holds the notify icon and decides when the popover is visible. The
 * window procedure finds its TrayWindow through the user data stored at CREATE, then dispatches
 * tray events or toggles the popover. The icon is added during window creation, and the popover is
 * made afterwards with this window as its owner, so popover_ is null for the first messages.
 */
#include "vellora_tray/ui/tray.h"

#include "base/log.h"
#include "vellora_tray/ui/fatal.h"
#include "vellora_tray/ui/resources.h"
#include "vellora_tray/ui/wide_text.h"

namespace vellora::tray::ui {

namespace {
constexpr const char* kTrayTarget = "vellora_tray::win::tray";
// Shared by the process and 0 until a tray window has handled CREATE.
std::atomic<std::uint32_t> g_taskbar_created{0};
}  // namespace

std::uint32_t TrayWindow::taskbar_created_message() { return g_taskbar_created.load(); }

std::unique_ptr<TrayWindow> TrayWindow::create(platform::Desktop& desktop, std::shared_ptr<Dispatcher> dispatcher) {
    std::unique_ptr<TrayWindow> w(new TrayWindow(desktop, std::move(dispatcher)));
    // Loaded before the window, because CREATE adds the notify icon and icon_data() reads this
    // field.
    w->icon_ = desktop.load_icon(res::ICON_LOGO);
    if (!w->icon_) fatal("Fail to load icon of logo");
    w->hwnd_ = desktop.create_window(
        [&desktop](platform::WindowHandle h, std::uint32_t m, std::uint64_t wp, std::int64_t lp, void* param) {
            return window_proc(desktop, h, m, wp, lp, param);
        },
        w.get(), WS_EX_NOACTIVATE);
    w->popover_ = Popover::create(desktop, w->hwnd_, w->dispatcher_);
    return w;
}

platform::NotifyIconData TrayWindow::icon_data() const {
    platform::NotifyIconData d;
    d.size = kNotifyIconDataSize;
    d.hwnd = hwnd_;
    d.id = kIconId;
    d.flags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
    d.callback_message = WM_TRAY_ICON;
    d.icon = icon_;
    // The buffer is 128 zeroed units. Rebuilding the string from c_str() cuts it at the first
    // zero, so the tip has 7 units and no padding.
    std::u16string tip(128, u'\0');
    util::copy_to_wide_buffer(std::span<char16_t>(tip.data(), tip.size()), "Vellora");
    d.tip = std::u16string(tip.c_str());
    return d;
}

void TrayWindow::add_icon() {
    // The first call adds the icon, later ones modify it. WM_TRAY_ICON callbacks identify it by
    // the same window and id.
    bool add = !icon_added_;
    icon_added_ = true;
    desktop_.shell_notify_icon(add ? platform::NotifyAction::Add : platform::NotifyAction::Modify, icon_data());
}

void TrayWindow::remove_icon() {
    // Window and id are enough to name the icon, so the other fields keep their defaults.
    platform::NotifyIconData d;
    d.size = kNotifyIconDataSize;
    d.hwnd = hwnd_;
    d.id = kIconId;
    desktop_.shell_notify_icon(platform::NotifyAction::Delete, d);
}

void TrayWindow::toggle_popover() {
    auto icon = desktop_.notify_icon_rect(hwnd_, kIconId);
    if (!popover_) return;
    // Hiding comes before the icon check, so an open popover can be closed even when the icon's
    // place is unknown.
    if (popover_->visible()) {
        popover_->hide();
        return;
    }
    // Without the icon's place there is nowhere sensible to put the popover.
    if (!icon) return;
    // An unknown taskbar becomes an empty rectangle, which show_at() treats as a horizontal bar at
    // the origin: the popover goes to y = 0, aligned with the icon's right edge.
    popover_->show_at(desktop_.taskbar_rect().value_or(platform::Rect{}), *icon);
}

// Answers the popover's loss of activation. A click on the icon is left alone, because its button
// release toggles the popover; hiding it here would make that release show it again.
void TrayWindow::check_popover() {
    auto icon = desktop_.notify_icon_rect(hwnd_, kIconId);
    if (!popover_) return;
    if (!icon) {
        popover_->hide();
        return;
    }
    auto [x, y] = desktop_.message_pos();
    if (!icon->contains_inclusive(x, y)) popover_->hide();
}

std::int64_t TrayWindow::window_proc(platform::Desktop& desktop, platform::WindowHandle h, std::uint32_t msg,
                                     std::uint64_t wparam, std::int64_t lparam, void* param) {
    namespace wm = platform::wm;
    if (msg == wm::CREATE) {
        auto* self = static_cast<TrayWindow*>(param);
        // create_window() has not returned yet, and add_icon() below needs the handle.
        if (self->hwnd_ == 0) self->hwnd_ = h;
        desktop.set_user_data(h, self);
        g_taskbar_created = desktop.register_window_message("TaskbarCreated");
        self->add_icon();
        return 0;
    }
    if (msg == wm::DESTROY) {
        desktop.post_quit_message(0);
        return 0;
    }
    auto* self = static_cast<TrayWindow*>(desktop.user_data(h));
    if (!self) return 0;
    switch (msg) {
        case wm::CLOSE:
            // Closing the window quits like the menu's Exit: through the graceful stop.
            self->dispatcher_->dispatch(tray_event::StopServer{});
            return 0;
        case wm::COMMAND: {
            auto id = static_cast<int>(wparam & 0xFFFF);
            // Unknown ids leave before the popover is touched; the four known ones hide it first
            // and then dispatch their event.
            if (id != res::CMD_OPEN_MAIN && id != res::CMD_PREFERENCES && id != res::CMD_EXIT &&
                id != res::CMD_REVEAL_LOGS)
                return 0;
            if (self->popover_) self->popover_->hide();
            if (id == res::CMD_OPEN_MAIN) self->dispatcher_->dispatch(tray_event::OpenMainWindow{});
            if (id == res::CMD_PREFERENCES) self->dispatcher_->dispatch(tray_event::OpenPreferencesWindow{});
            if (id == res::CMD_REVEAL_LOGS) self->dispatcher_->dispatch(tray_event::RevealLogs{});
            if (id == res::CMD_EXIT) self->dispatcher_->dispatch(tray_event::StopServer{});
            return 0;
        }
        case WM_TRAY_ICON:
            // For icon callbacks, lparam carries the mouse message.
            switch (static_cast<std::uint32_t>(lparam)) {
                case wm::LBUTTONUP:
                    log::info(kTrayTarget, "Tray open main window");
                    self->dispatcher_->dispatch(tray_event::OpenMainWindow{});
                    return 0;
                case wm::RBUTTONUP:
                case wm::CONTEXTMENU: self->toggle_popover(); return 0;
                case wm::LBUTTONDBLCLK: return 0;
                default: return 0;
            }
        case WM_TRAY_POPOVER_CHECK: self->check_popover(); return 0;
        default:
            // Registered messages start at 0xC000. The lower bound also keeps message 0 from
            // matching while the id is still 0.
            if (msg > 0xBFFF && msg == g_taskbar_created.load()) {
                // A recreated taskbar has no icon, so the mark is cleared to make add_icon() send
                // Add instead of Modify.
                self->icon_added_ = false;
                self->add_icon();
            }
            return 0;
    }
}

}  // namespace vellora::tray::ui
