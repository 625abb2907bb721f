/*
 * Supplies the popover's size and control templates and registers the icons and menus that the
 * windows load by id. Layout is written in dialog units and converted to pixels at 96 dpi.
 * Registration has to come before the tray window is created, as a missing logo icon is fatal
 * there.
 */
#include "vellora_tray/ui/resources.h"

namespace vellora::tray::ui::res {

namespace {
// Dialog units of the template's font to pixels at 96 dpi.
platform::Rect dlu(int x, int y, int w, int h) {
    // Integer division drops the fraction: 7 units become 49 / 4 = 12 pixels.
    auto px = [](int v) { return v * 7 / 4; };
    auto py = [](int v) { return v * 2; };
    // Edges are converted, not widths, so rectangles that touch in dialog units also touch in
    // pixels. The list at x = 7 with width 173 runs from 12 to 315 and is 303 wide, while
    // converting 173 alone would give 302.
    return platform::Rect{px(x), py(y), px(x + w), py(y + h)};
}
constexpr std::uint32_t SS_ICON = 0x3, SS_NOTIFY = 0x100;
}  // namespace

// Gives 327 by 484 pixels.
platform::Rect popover_rect() { return dlu(0, 0, 187, 242); }

// Static controls report clicks only with SS_NOTIFY, so the three clickable header icons have it
// and the avatar and status icon do not. LVS_OWNERDATA keeps row contents out of the control.
std::vector<platform::ControlTemplate> popover_controls() {
    return {
        {IDC_USER_NAME, "static", "Vellora 用户", 0, 0, dlu(36, 14, 60, 11)},
        {IDC_LIST, "SysListView32", "", 0,
         platform::LVS_REPORT | platform::LVS_OWNERDRAWFIXED | platform::LVS_OWNERDATA | platform::LVS_NOCOLUMNHEADER,
         dlu(7, 34, 173, 182)},
        {IDC_AVATAR, "static", "", ICON_AVATAR, SS_ICON, dlu(12, 11, 16, 16)},
        {IDC_OPEN_MAIN, "static", "", ICON_OPEN_MAIN, SS_ICON | SS_NOTIFY, dlu(115, 13, 16, 13)},
        {IDC_REVEAL_LIBRARY, "static", "", ICON_REVEAL_LIBRARY, SS_ICON | SS_NOTIFY, dlu(140, 13, 16, 13)},
        {IDC_DROPDOWN, "static", "", ICON_DROPDOWN, SS_ICON | SS_NOTIFY, dlu(163, 13, 16, 13)},
        {IDC_STATUS_ICON, "static", "", ICON_STATUS_FIRST, SS_ICON, dlu(10, 222, 16, 13)},
        {IDC_STATUS_TEXT, "static", "就绪", 0, 0, dlu(30, 220, 72, 16)},
    };
}

void register_resources(platform::Desktop& d) {
    for (int id : {ICON_LOGO, ICON_AVATAR, ICON_OPEN_MAIN, ICON_REVEAL_LIBRARY, ICON_DROPDOWN}) d.add_icon_resource(id);
    // The range includes the last id; the popover loads these five by offset from the first.
    for (int id = ICON_STATUS_FIRST; id <= ICON_STATUS_LAST; ++id) d.add_icon_resource(id);
    d.add_menu_resource({MENU_TRAY,
                         "VelloraTray",
                         {{CMD_OPEN_MAIN, "打开主窗口 (&O)"},
                          {CMD_PREFERENCES, "偏好设置 (&P)"},
                          {CMD_REVEAL_LOGS, "打开日志文件夹"},
                          {0, ""},
                          {CMD_EXIT, "退出 (&X)"}}});
    // Exit shares its id with the tray menu, but preferences and logs have their own ids here,
    // because the popover and the tray window each match different ones.
    d.add_menu_resource({MENU_DROPDOWN,
                         "Dropdown",
                         {{CMD_DROPDOWN_PREFERENCES, "偏好设置"},
                          {CMD_DROPDOWN_REVEAL_LOGS, "打开日志文件夹"},
                          {0, ""},
                          {CMD_CLEAR_LIST, "清空列表"},
                          {0, ""},
                          {CMD_EXIT, "退出"}}});
    d.add_menu_resource({MENU_LIST_ITEM,
                         "ListItem",
                         {{CMD_REVEAL_ENTRY, "在文件资源管理器中显示"}, {CMD_REMOVE_ACTIVITY, "从列表中删除"}}});
}

}  // namespace vellora::tray::ui::res
