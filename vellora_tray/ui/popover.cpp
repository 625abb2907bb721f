/*
 * Builds the popover dialog and turns its window messages into calls on one Popover object.
 * create() passes the object as the creation parameter, the INITDIALOG message stores it as the
 * window's user data, and later messages find it there. Clicks and menu commands go to the
 * dispatcher as tray events, while list notifications go on to the ListView. Losing activation is
 * reported to the owner window, which decides whether to hide the popover.
 */
#include "vellora_tray/ui/popover.h"

#include "base/log.h"
#include "vellora_tray/ui/resources.h"
#include "vellora_tray/ui/window_geometry.h"

namespace vellora::tray::ui {

namespace {
constexpr const char* kPopoverTarget = "vellora_tray::win::popover";
constexpr const char* kNoResource = "The specified resource name cannot be found in the image file.";
}  // namespace

// The status icons are loaded before the dialog exists, because handling INITDIALOG ends in
// set_status(), which reads them.
std::unique_ptr<Popover> Popover::create(platform::Desktop& desktop, platform::WindowHandle owner,
                                         std::shared_ptr<Dispatcher> dispatcher) {
    // The icon edge is 24 pixels at 96 dpi and scales with the owner's dpi: at 144 dpi, 24 * 144 /
    // 96 = 36.
    auto edge = util::mul_div(24, static_cast<std::int32_t>(util::dpi_of(desktop, owner)), 96).value_or(24);
    std::unique_ptr<Popover> p(new Popover(desktop, owner, std::move(dispatcher)));
    for (int i = 0; i < 5; ++i) p->status_icons_[static_cast<std::size_t>(i)] = desktop.load_icon(res::ICON_STATUS_FIRST + i, edge);
    p->hwnd_ = desktop.create_dialog(
        res::DIALOG_POPOVER, res::popover_rect(), res::popover_controls(), owner,
        [&desktop](platform::WindowHandle h, std::uint32_t m, std::uint64_t w, std::int64_t l, void* param) {
            return dialog_proc(desktop, h, m, w, l, param);
        },
        p.get());
    return p;
}

std::int64_t Popover::dialog_proc(platform::Desktop& desktop, platform::WindowHandle h, std::uint32_t msg,
                                  std::uint64_t wparam, std::int64_t lparam, void* param) {
    namespace wm = platform::wm;
    // Handled before the user data lookup, so the quit message is posted even if no Popover is
    // attached to the window.
    if (msg == wm::DESTROY) {
        desktop.post_quit_message(0);
        return 0;
    }
    // This must run before the lookup below, since it stores the user data. The same message then
    // reaches the switch and runs init_dialog_second().
    if (msg == wm::INITDIALOG) static_cast<Popover*>(param)->init_dialog_first(h);
    auto* self = static_cast<Popover*>(desktop.user_data(h));
    if (!self) return 0;
    switch (msg) {
        case wm::CLOSE: self->hide(); break;
        case wm::ACTIVATEAPP:
            // A wparam of 0 means the application lost activation. APP + 2 is
            // WM_TRAY_POPOVER_CHECK, which makes the tray window hide the popover unless the
            // cursor is on the notify icon.
            if (wparam == 0) desktop.post_message(self->owner_, wm::APP + 2, 0, lparam);
            break;
        case wm::DRAWITEM: {
            auto lv = self->list_.hwnd();
            // The owner-draw style makes the list ask for its row height through MEASUREITEM. It
            // is dropped at the first draw request, and the redraw then paints the rectangle
            // without it.
            desktop.set_style(lv, desktop.style(lv) & ~platform::LVS_OWNERDRAWFIXED);
            desktop.redraw_window(lv, static_cast<platform::DrawItem*>(param)->rect);
            break;
        }
        case wm::MEASUREITEM: {
            auto* mi = static_cast<platform::MeasureItem*>(param);
            auto dpi = desktop.dpi_for_window(self->list_.hwnd()).value_or(96);
            // Rows are 74 pixels high at 96 dpi, so 111 at 144 dpi.
            mi->item_height = util::mul_div_u32(74, dpi, 96).value_or(74);
            break;
        }
        case wm::NOTIFY: {
            auto* hdr = static_cast<platform::NotifyHeader*>(param);
            if (hdr) self->list_.on_notify(*hdr, param);
            break;
        }
        case wm::INITDIALOG: self->init_dialog_second(); break;
        case wm::COMMAND:
            // The low word of wparam is the control or command id, the high word the notification
            // code.
            self->on_command(static_cast<std::uint32_t>(wparam & 0xFFFF), static_cast<std::uint32_t>((wparam >> 16) & 0xFFFF));
            break;
        case wm::EXITMENULOOP: {
            auto [x, y] = desktop.message_pos();
            auto r = desktop.control_screen_rect(h, res::IDC_DROPDOWN).value_or(platform::Rect{});
            // With the cursor still on the dropdown icon the flag stays set, so the click that
            // closed the menu reaches toggle_dropdown() and resets the flag instead of opening the
            // menu again.
            if (!r.contains_inclusive(x, y)) self->dropdown_open_ = false;
            break;
        }
        default: break;
    }
    return 0;
}

void Popover::init_dialog_first(platform::WindowHandle h) {
    // The creation call has not returned yet, so the handle is taken from the message;
    // init_dialog_second() already needs it.
    if (hwnd_ == 0) hwnd_ = h;
    desktop_.set_user_data(h, this);
    list_.attach(desktop_.dlg_item(h, res::IDC_LIST));
    auto width = util::window_rect(desktop_, list_.hwnd()).width();
    auto dpi = static_cast<std::int32_t>(util::dpi_of(desktop_, h));
    // Column widths are given in 96 dpi units and scaled when added, so the measured width is
    // first converted back.
    width = util::mul_div(width, 96, dpi).value_or(width);
    list_.add_column(ColumnKind::Spacer, 12);
    list_.add_column(ColumnKind::Image, 64);
    list_.add_column(ColumnKind::Spacer, 8);
    // 112 is the 12 + 64 + 8 of the other columns plus 28 left free. A list 303 wide gives a text
    // column of 191.
    list_.add_column(ColumnKind::Text, width - 112);
    list_.set_item_count(0);
    desktop_.list_view_set_ext_style(list_.hwnd(), platform::LVS_EX_DOUBLEBUFFER);
}

void Popover::init_dialog_second() {
    // A missing avatar is logged and the dialog still opens.
    if (auto avatar = desktop_.load_icon(res::ICON_AVATAR)) {
        desktop_.set_control_image(hwnd_, res::IDC_AVATAR, avatar);
    } else {
        log::error(kPopoverTarget, std::string("Unable to load icon of avatar: ") + kNoResource);
    }
    desktop_.set_window_attribute(hwnd_, DWMWA_WINDOW_CORNER_PREFERENCE, DWMWCP_ROUND);
    set_status(TrayStatus{});
}

void Popover::on_command(std::uint32_t id, std::uint32_t code) {
    switch (id) {
        case res::IDC_OPEN_MAIN: dispatcher_->dispatch(tray_event::OpenMainWindow{}); break;
        case res::IDC_REVEAL_LIBRARY: dispatcher_->dispatch(tray_event::RevealLibrary{}); break;
        case res::IDC_DROPDOWN:
            // Codes 0 and 1 are a static control's click and double click. Both count, as the
            // second of two quick clicks arrives as a double click.
            if (code == 0 || code == 1) toggle_dropdown();
            break;
        case res::CMD_EXIT: dispatcher_->dispatch(tray_event::StopServer{}); break;
        case res::CMD_CLEAR_LIST: dispatcher_->dispatch(tray_event::ClearActivityList{}); break;
        case res::CMD_DROPDOWN_PREFERENCES: dispatcher_->dispatch(tray_event::OpenPreferencesWindow{}); break;
        case res::CMD_DROPDOWN_REVEAL_LOGS: dispatcher_->dispatch(tray_event::RevealLogs{}); break;
        default: break;
    }
}

void Popover::toggle_dropdown() {
    if (dropdown_open_) {
        dropdown_open_ = false;
        return;
    }
    // Set before the menu is tracked, because EXITMENULOOP arrives while that call runs and may
    // clear the flag; setting it afterwards would undo that.
    dropdown_open_ = true;
    auto r = desktop_.control_screen_rect(hwnd_, res::IDC_DROPDOWN).value_or(platform::Rect{});
    auto menu = desktop_.load_menu(res::MENU_DROPDOWN);
    if (!menu) {
        log::error(kPopoverTarget, std::string("Unable to load dropdown menu: ") + kNoResource);
        return;
    }
    desktop_.track_popup_menu(*menu, platform::TPM_RIGHTALIGN | platform::TPM_TOPALIGN, r.right, r.bottom, hwnd_);
}

// A taskbar taller than wide is vertical, and one starting at (0, 0) is at the left or top. For
// {0, 1040, 1920, 1080} the popover's bottom edge sits at 1040 and its right edge lines up with
// the icon's.
void Popover::show_at(const platform::Rect& taskbar, const platform::Rect& icon) {
    auto wr = util::window_rect(desktop_, hwnd_);
    std::int32_t w = wr.width(), h = wr.height();
    bool at_origin = taskbar.left == 0 && taskbar.top == 0;
    std::int32_t x, y;
    if (taskbar.height() > taskbar.width()) {
        x = at_origin ? taskbar.right : taskbar.left - w;
        y = icon.bottom - h;
    } else {
        x = icon.right - w;
        y = at_origin ? taskbar.bottom : taskbar.top - h;
    }
    // Moved before it is shown, so it does not appear at its previous place first.
    desktop_.set_window_pos(hwnd_, x, y);
    desktop_.show_window(hwnd_, true);
    desktop_.set_focus(hwnd_);
    desktop_.set_foreground(hwnd_);
    visible_ = true;
}

void Popover::hide() {
    desktop_.show_window(hwnd_, false);
    visible_ = false;
}

void Popover::set_user_name(std::string_view name) { desktop_.set_dlg_item_text(hwnd_, res::IDC_USER_NAME, name); }

void Popover::set_status(const TrayStatus& status) {
    // Icon ids run from 301 to 305 and map to indexes 0 to 4; 304 gives 3.
    auto i = static_cast<std::size_t>(status.icon() - res::ICON_STATUS_FIRST);
    desktop_.set_control_image(hwnd_, res::IDC_STATUS_ICON, status_icons_[i]);
    desktop_.set_dlg_item_text(hwnd_, res::IDC_STATUS_TEXT, status.display());
}

}  // namespace vellora::tray::ui
