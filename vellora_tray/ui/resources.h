// The tray's program resources: icon ids, the popover's dialog template, the
// three menus and their command ids. `register_resources` hands them to the
// window system at start.
#pragma once

#include <vector>

#include "platform/desktop.h"

namespace vellora::tray::ui::res {

inline constexpr int ICON_LOGO = 101, ICON_AVATAR = 102, ICON_OPEN_MAIN = 202, ICON_REVEAL_LIBRARY = 203,
                     ICON_DROPDOWN = 204, ICON_STATUS_FIRST = 301, ICON_STATUS_LAST = 305;
inline constexpr int DIALOG_POPOVER = 10001;
inline constexpr int MENU_TRAY = 2001, MENU_DROPDOWN = 111, MENU_LIST_ITEM = 110;

inline constexpr int IDC_USER_NAME = 1001, IDC_LIST = 3003, IDC_AVATAR = 3002, IDC_OPEN_MAIN = 1003,
                     IDC_REVEAL_LIBRARY = 1004, IDC_DROPDOWN = 1005, IDC_STATUS_ICON = 1008, IDC_STATUS_TEXT = 1007;

inline constexpr int CMD_OPEN_MAIN = 40001, CMD_PREFERENCES = 40002, CMD_EXIT = 40004, CMD_REVEAL_ENTRY = 40005,
                     CMD_REMOVE_ACTIVITY = 40006, CMD_CLEAR_LIST = 40007, CMD_DROPDOWN_PREFERENCES = 40008,
                     CMD_REVEAL_LOGS = 40009, CMD_DROPDOWN_REVEAL_LOGS = 40010;

// The dialog 10001 at 96 dpi: its size in pixels and its controls in template order.
platform::Rect popover_rect();
std::vector<platform::ControlTemplate> popover_controls();

void register_resources(platform::Desktop& desktop);

}  // namespace vellora::tray::ui::res
