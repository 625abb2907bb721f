/*
 * Exercises the status line, the popover and the tray window against the simulated desktop. The
 * tests send window messages or call the popover directly, then read back control texts, window
 * positions, tracked menus and queued tray events. Most take their windows from TrayFixture; the
 * dpi test builds its own, because sizes are fixed during creation. Steps within a test often
 * depend on the state left by earlier ones, so their order matters.
 */
#include "vellora_tray/ui/popover.h"

#include <gtest/gtest.h>

#include "vellora_tray/test_support.h"
#include "vellora_tray/ui/resources.h"
#include "vellora_tray/ui/tray.h"
#include "vellora_tray/ui/window_geometry.h"

namespace vellora::tray::ui {
namespace {

using testing::TrayFixture;
using K = TrayStatus::Kind;

TEST(TrayStatusLine, TextsIconsAndUpdate) {
    struct Case { TrayStatus s; const char* text; int icon; };
    // Several kinds share icon 304 and differ in text alone. An error without a message shows a
    // default text, and one with a message shows that message; both use icon 305.
    for (const Case& c : {Case{TrayStatus::of(K::Synced), "已同步", 301}, Case{TrayStatus::of(K::Syncing), "正在同步 ...", 302},
                          Case{TrayStatus::of(K::Paused), "已暂停同步", 303},
                          Case{TrayStatus::of(K::RemoteSpaceFull), "同步空间已满", 304},
                          Case{TrayStatus::of(K::DiskFull), "磁盘空间已满", 304},
                          Case{TrayStatus::of(K::CannotSync), "无法同步", 304},
                          Case{TrayStatus::error(std::nullopt), "网络异常", 305},
                          Case{TrayStatus::error("服务器连接异常"), "服务器连接异常", 305}}) {
        EXPECT_EQ(c.s.display(), c.text);
        // The text is streamed so that a failure names the case in the table.
        EXPECT_EQ(c.s.icon(), c.icon) << c.text;
    }
    // Checked apart from the table, since just the icon is pinned here and not the text.
    EXPECT_EQ(TrayStatus::of(K::SyncDisabled).icon(), 304);

    TrayStatus s = TrayStatus::error("x");
    // update() reports whether the status changed. An equal error message counts as no change,
    // while dropping the message does count and the new value is stored.
    EXPECT_FALSE(s.update(TrayStatus::error("x")));
    EXPECT_TRUE(s.update(TrayStatus::error(std::nullopt)));
    EXPECT_EQ(s, TrayStatus::error(std::nullopt));
    TrayStatus p = TrayStatus::of(K::Paused);
    EXPECT_FALSE(p.update(TrayStatus::of(K::Paused)));
    // A different kind counts as a change even when neither status carries a message.
    EXPECT_TRUE(p.update(TrayStatus::of(K::Syncing)));
}

TEST(Popover, StartsHiddenShowingSyncedWithTheTemplateTexts) {
    TrayFixture f;
    auto h = f.popover();
    EXPECT_FALSE(f.desktop.is_visible(h));
    // The template's own text for this control is different, so this shows that set_status() ran
    // during dialog initialisation.
    EXPECT_EQ(f.desktop.control(h, res::IDC_STATUS_TEXT)->text, "已同步");
    EXPECT_EQ(f.desktop.control(h, res::IDC_STATUS_ICON)->image->resource, 301);
    // No user name has been set, so the template's placeholder is still there.
    EXPECT_EQ(f.desktop.control(h, res::IDC_USER_NAME)->text, "Vellora 用户");
    EXPECT_EQ(f.desktop.control(h, res::IDC_AVATAR)->image->resource, 102);
    EXPECT_EQ(f.desktop.window_attribute(h, DWMWA_WINDOW_CORNER_PREFERENCE), DWMWCP_ROUND);
    // The popover belongs to the tray window, which receives its deactivation message.
    EXPECT_EQ(f.desktop.parent(h), f.app->window->hwnd());
    const auto& cols = f.desktop.list_view(f.list_view())->columns;
    // The order is spacer, image, spacer, text, as added in init_dialog_first().
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(cols[0].width, 12);
    EXPECT_EQ(cols[1].width, 64);
    EXPECT_EQ(cols[1].fmt, platform::LVCFMT_IMAGE | platform::LVCFMT_CENTER);
    EXPECT_EQ(cols[2].width, 8);
    // The text column takes the list's width less 112. The plain subtraction holds because the
    // fixture's widths are unscaled, as the 12, 64 and 8 above show.
    EXPECT_EQ(cols[3].width, util::window_rect(f.desktop, f.list_view()).width() - 112);
    EXPECT_EQ(f.desktop.list_view(f.list_view())->ext_style, platform::LVS_EX_DOUBLEBUFFER);
}

TEST(Popover, SizesFollowTheDpi) {
    // At 144 dpi everything grows by half: icons from 24 to 36, rows from 74 to 111.
    for (auto [dpi, icon, row] : {std::tuple{96u, 24, 74u}, {144u, 36, 111u}}) {
        platform::Desktop d;
        // The dpi must be set before the windows are created, because icon edge, row height and
        // column widths are computed then and not here again.
        d.set_dpi(dpi);
        res::register_resources(d);
        auto disp = Dispatcher::make();
        auto w = TrayWindow::create(d, disp);
        EXPECT_EQ(w->popover()->status_icons()[0]->edge, icon) << dpi;
        EXPECT_EQ(d.list_view(w->popover()->list().hwnd())->row_height, row) << dpi;
        // The image column is requested as 64 and arrives as 96 at 144 dpi, which shows that
        // add_column() does the scaling.
        EXPECT_EQ(d.list_view(w->popover()->list().hwnd())->columns[1].width, dpi == 96 ? 64 : 96);
    }
}

TEST(Popover, PlacedAwayFromTheTaskbarOnEachEdge) {
    TrayFixture f;
    auto* p = f.app->window->popover();
    auto size = util::window_rect(f.desktop, p->hwnd());
    const int w = size.width(), ht = size.height();
    // x and y are the expected top left corner of the popover.
    struct Case { platform::Rect taskbar, icon; int x, y; };
    const platform::Rect icon{1800, 1045, 1830, 1075};
    // The cases are taskbars at the bottom, left, top and right. For the left one, 48 wide, the
    // popover starts at x = 48 and its bottom meets the icon's bottom at 930; for the top one it
    // starts at y = 40.
    for (const Case& c : {Case{{0, 1040, 1920, 1080}, icon, 1830 - w, 1040 - ht},
                          Case{{0, 0, 48, 1080}, {8, 900, 40, 930}, 48, 930 - ht},
                          Case{{0, 0, 1920, 40}, {1800, 5, 1830, 35}, 1830 - w, 40},
                          Case{{1872, 0, 1920, 1080}, {1880, 900, 1910, 930}, 1872 - w, 930 - ht}}) {
        p->show_at(c.taskbar, c.icon);
        auto r = util::window_rect(f.desktop, p->hwnd());
        EXPECT_EQ(r.left, c.x);
        EXPECT_EQ(r.top, c.y);
        EXPECT_TRUE(p->visible());
        EXPECT_TRUE(f.desktop.is_visible(p->hwnd()));
        EXPECT_EQ(f.desktop.foreground(), p->hwnd());
        // Hidden again so that each case has to show the window itself.
        p->hide();
        EXPECT_FALSE(f.desktop.is_visible(p->hwnd()));
    }
}

TEST(Popover, CommandsBecomeTrayEvents) {
    TrayFixture f;
    auto h = f.popover();
    struct Case { std::uint64_t wparam; const char* event; };
    // The second case carries notification code 1 in the high word and still yields the event,
    // since only the dropdown looks at the code.
    for (const Case& c : {Case{res::IDC_OPEN_MAIN, "OpenMainWindow"}, Case{(1u << 16) | res::IDC_OPEN_MAIN, "OpenMainWindow"},
                          Case{res::IDC_REVEAL_LIBRARY, "RevealLibrary"}, Case{res::CMD_EXIT, "StopServer"},
                          Case{res::CMD_CLEAR_LIST, "ClearActivityList"},
                          Case{res::CMD_DROPDOWN_PREFERENCES, "OpenPreferencesWindow"},
                          Case{res::CMD_DROPDOWN_REVEAL_LOGS, "RevealLogs"}}) {
        f.desktop.send_message(h, platform::wm::COMMAND, c.wparam, 0);
        EXPECT_EQ(f.queued(), (std::vector<std::string>{c.event})) << c.wparam;
        // Emptied after each case, because the comparison expects exactly one event.
        f.clear_queue();
    }
    // This id belongs to the list's right-click menu and is not among the commands on_command()
    // handles, so nothing is queued.
    f.desktop.send_message(h, platform::wm::COMMAND, res::CMD_REVEAL_ENTRY, 0);
    EXPECT_EQ(f.dispatcher->len(), 0u);
    // Counted relative to the current length, as messages may already be waiting from the steps
    // before.
    std::size_t before = f.desktop.pending_messages();
    f.desktop.send_message(h, platform::wm::ACTIVATEAPP, 0, 0);  // posts WM_APP+2 to the tray window
    EXPECT_EQ(f.desktop.pending_messages(), before + 1);
    // A wparam of 1 means the application was activated, which posts nothing.
    f.desktop.send_message(h, platform::wm::ACTIVATEAPP, 1, 0);
    EXPECT_EQ(f.desktop.pending_messages(), before + 1);
    f.desktop.send_message(h, platform::wm::CLOSE, 0, 0);
    EXPECT_FALSE(f.app->window->popover()->visible());
}

TEST(Popover, DropdownOpensOnceAndAClickOnTheIconClosesIt) {
    TrayFixture f;
    auto h = f.popover();
    auto* p = f.app->window->popover();
    auto icon = *f.desktop.control_screen_rect(h, res::IDC_DROPDOWN);
    // The menu closes with the cursor on the dropdown icon: it stays marked open,
    // so the click that closed it only resets the flag.
    f.desktop.set_message_pos(static_cast<std::int16_t>(icon.left + 1), static_cast<std::int16_t>(icon.top + 1));
    // A choice of 0 closes the menu without a command; the queue check further down confirms that
    // this first menu left no event.
    f.desktop.script_menu_choice(0);
    f.desktop.send_message(h, platform::wm::COMMAND, res::IDC_DROPDOWN, 0);
    ASSERT_EQ(f.desktop.tracked_menus().size(), 1u);
    EXPECT_EQ(f.desktop.tracked_menus()[0].resource, 111);
    // The menu hangs from the icon's bottom right corner, matching the right and top alignment
    // flags.
    EXPECT_EQ(f.desktop.tracked_menus()[0].x, icon.right);
    EXPECT_EQ(f.desktop.tracked_menus()[0].y, icon.bottom);
    EXPECT_TRUE(p->dropdown_open());
    f.desktop.send_message(h, platform::wm::COMMAND, res::IDC_DROPDOWN, 0);
    // Still one menu: the second click took the branch that only resets the flag.
    EXPECT_EQ(f.desktop.tracked_menus().size(), 1u);
    EXPECT_FALSE(p->dropdown_open());

    // Chosen away from the icon: the command arrives and the flag clears.
    f.desktop.set_message_pos(0, 0);
    // The cursor at (0, 0) is off the icon, so leaving the menu clears the flag and the next click
    // could open it at once.
    f.desktop.script_menu_choice(res::CMD_CLEAR_LIST);
    f.desktop.send_message(h, platform::wm::COMMAND, res::IDC_DROPDOWN, 0);
    EXPECT_FALSE(p->dropdown_open());
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"ClearActivityList"}));
    f.desktop.send_message(h, platform::wm::COMMAND, (2u << 16) | res::IDC_DROPDOWN, 0);  // other notification code
    // Two menus in total, one from each opening above. Code 2 is neither click nor double click,
    // so no third one appears.
    EXPECT_EQ(f.desktop.tracked_menus().size(), 2u);
}

TEST(TrayWindowProc, IconCallbacksCommandsAndTaskbarRestart) {
    TrayFixture f;
    auto* w = f.app->window.get();
    auto h = w->hwnd();
    // The icon is added while the window handles its CREATE message, so it is there before any
    // message is sent here.
    ASSERT_TRUE(f.desktop.icon_present(h, kIconId));
    const auto& add = f.desktop.notify_calls().front();
    EXPECT_EQ(add.action, platform::NotifyAction::Add);
    EXPECT_EQ(add.data.size, 976u);
    EXPECT_EQ(add.data.tip, u"Vellora");
    EXPECT_EQ(add.data.callback_message, WM_TRAY_ICON);
    EXPECT_EQ(f.desktop.ex_style(h), WS_EX_NOACTIVATE);
    EXPECT_FALSE(f.desktop.is_visible(h));

    f.desktop.send_message(h, WM_TRAY_ICON, kIconId, platform::wm::LBUTTONUP);
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"OpenMainWindow"}));
    f.clear_queue();
    // A double click is ignored because the button release alone already opens the main window;
    // handling both would queue it twice.
    f.desktop.send_message(h, WM_TRAY_ICON, kIconId, platform::wm::LBUTTONDBLCLK);
    f.desktop.send_message(h, WM_TRAY_ICON, kIconId, platform::wm::MOUSEMOVE);
    EXPECT_EQ(f.dispatcher->len(), 0u);

    // The popover is placed from these two rectangles, and without an icon rectangle
    // toggle_popover() would not show it.
    f.desktop.set_icon_rect(platform::Rect{1800, 1045, 1830, 1075});
    f.desktop.set_taskbar_rect(platform::Rect{0, 1040, 1920, 1080});
    f.desktop.send_message(h, WM_TRAY_ICON, kIconId, platform::wm::RBUTTONUP);
    EXPECT_TRUE(w->popover()->visible());
    // Deactivation by a click on the icon keeps it; elsewhere hides it.
    f.desktop.set_message_pos(1800, 1075);
    f.desktop.send_message(h, WM_TRAY_POPOVER_CHECK, 0, 0);
    EXPECT_TRUE(w->popover()->visible());
    // A context menu request toggles like a right button release, so it closes the popover that is
    // open.
    f.desktop.send_message(h, WM_TRAY_ICON, kIconId, platform::wm::CONTEXTMENU);
    EXPECT_FALSE(w->popover()->visible());
    f.desktop.send_message(h, WM_TRAY_ICON, kIconId, platform::wm::RBUTTONUP);
    // (10, 10) is outside the icon, so this time the check hides the popover.
    f.desktop.set_message_pos(10, 10);
    f.desktop.send_message(h, WM_TRAY_POPOVER_CHECK, 0, 0);
    EXPECT_FALSE(w->popover()->visible());

    // 40005 is no command of this window: nothing, popover untouched.
    w->popover()->show_at(platform::Rect{0, 1040, 1920, 1080}, platform::Rect{1800, 1045, 1830, 1075});
    f.desktop.send_message(h, platform::wm::COMMAND, 40005, 0);
    EXPECT_TRUE(w->popover()->visible());
    EXPECT_EQ(f.dispatcher->len(), 0u);
    struct Case { std::uint64_t id; const char* event; };
    for (const Case& c : {Case{40001, "OpenMainWindow"}, Case{40002, "OpenPreferencesWindow"}, Case{40009, "RevealLogs"},
                          Case{40004, "StopServer"}}) {
        // Shown again for each case, because every command in this table hides it.
        w->popover()->show_at(platform::Rect{0, 1040, 1920, 1080}, platform::Rect{1800, 1045, 1830, 1075});
        f.desktop.send_message(h, platform::wm::COMMAND, c.id, 0);
        EXPECT_FALSE(w->popover()->visible()) << c.id;
        EXPECT_EQ(f.queued(), (std::vector<std::string>{c.event}));
        f.clear_queue();
    }
    // Closing the window asks for the graceful stop instead of quitting at once.
    f.desktop.send_message(h, platform::wm::CLOSE, 0, 0);
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"StopServer"}));
    // The window survives the close message; it only asked for the stop.
    EXPECT_TRUE(f.desktop.is_window(h));

    f.desktop.restart_shell();
    // The restarted shell has lost the icon although the window still has it marked as added. The
    // broadcast must reset that mark, or a Modify would be sent for an icon that no longer exists.
    ASSERT_FALSE(f.desktop.icon_present(h, kIconId));
    f.desktop.send_message(h, TrayWindow::taskbar_created_message(), 0, 0);
    EXPECT_TRUE(f.desktop.icon_present(h, kIconId));
    EXPECT_EQ(f.desktop.notify_calls().back().action, platform::NotifyAction::Add);
}

}  // namespace
}  // namespace vellora::tray::ui
