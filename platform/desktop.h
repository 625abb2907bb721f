// An in-process model of the desktop's window system for the tray: windows
// with their procedures, one thread message queue, registered messages, the
// notification area and taskbar, program resources (icons, menus), pop-up
// menus, the per-window DPI and the last message position. It holds the data
// the window system would hold and raises the same messages, so the tray's
// logic runs headless and tests drive it with the messages a user would cause.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::platform {

class ImageList;

using WindowHandle = std::uint64_t;  // 0: none

namespace wm {
inline constexpr std::uint32_t CREATE = 0x0001, DESTROY = 0x0002, CLOSE = 0x0010, QUIT = 0x0012,
                               ACTIVATEAPP = 0x001C, NOTIFY = 0x004E, CONTEXTMENU = 0x007B, WINDOWPOSCHANGED = 0x0047,
                               DRAWITEM = 0x002B, MEASUREITEM = 0x002C, INITDIALOG = 0x0110, COMMAND = 0x0111,
                               MOUSEMOVE = 0x0200, LBUTTONDOWN = 0x0201, LBUTTONUP = 0x0202,
                               LBUTTONDBLCLK = 0x0203, RBUTTONDOWN = 0x0204, RBUTTONUP = 0x0205,
                               EXITMENULOOP = 0x0212, APP = 0x8000;
}  // namespace wm

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool contains_inclusive(std::int32_t x, std::int32_t y) const {
        return left <= x && x <= right && top <= y && y <= bottom;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Message {
    WindowHandle hwnd = 0;
    std::uint32_t msg = 0;
    std::uint64_t wparam = 0;
    std::int64_t lparam = 0;
};

// A window procedure; `param` carries the typed payload the real system passes by pointer
// (creation parameters, notification records).
using WindowProc = std::function<std::int64_t(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t, void* param)>;

// A loaded icon: the resource it came from and its edge in pixels.
struct Icon {
    int resource = 0;
    int edge = 0;
    friend bool operator==(const Icon&, const Icon&) = default;
};

struct MenuItem {
    int id = 0;  // 0: separator
    std::string text;
};
// A menu resource: one pop-up with its items.
struct Menu {
    int resource = 0;
    std::string popup_name;
    std::vector<MenuItem> items;
};

inline constexpr std::uint32_t TPM_RETURNCMD = 0x0100, TPM_LEFTALIGN = 0x0000, TPM_RIGHTALIGN = 0x0008,
                               TPM_TOPALIGN = 0x0000;

// One shown pop-up menu, as recorded.
struct TrackedMenu {
    int resource = 0;
    std::uint32_t flags = 0;
    std::int32_t x = 0, y = 0;
    WindowHandle owner = 0;
};

// A dialog control as the template creates it.
struct ControlTemplate {
    int id = 0;
    std::string cls;  // "static", "SysListView32"
    std::string text;
    int icon = 0;  // initial icon resource of a static icon control
    std::uint32_t style = 0;
    Rect rect;     // in pixels, relative to the dialog
};

struct Control {
    int id = 0;
    std::string cls;
    std::string text;
    std::optional<Icon> image;  // STM_SETIMAGE
    std::uint32_t style = 0;
    Rect rect;                 // screen coordinates are dialog rect + this
    WindowHandle hwnd = 0;     // the control's own window
};

// List view controls (class "SysListView32").
inline constexpr std::uint32_t LVS_OWNERDRAWFIXED = 0x0400, LVS_REPORT = 0x0001, LVS_OWNERDATA = 0x1000,
                               LVS_NOCOLUMNHEADER = 0x4000, LVS_EX_DOUBLEBUFFER = 0x00010000;
inline constexpr std::uint32_t LVCF_FMT = 0x1, LVCF_WIDTH = 0x2, LVCF_TEXT = 0x4, LVCF_SUBITEM = 0x8;
inline constexpr std::uint32_t LVCFMT_LEFT = 0x0, LVCFMT_CENTER = 0x2, LVCFMT_IMAGE = 0x800;
inline constexpr std::uint32_t LVIF_TEXT = 0x1, LVIF_IMAGE = 0x2;
inline constexpr int LVN_GETDISPINFOW = -177, NM_RCLICK = -5, NM_DBLCLK = -3;

struct ListViewColumn {
    std::uint32_t mask = 0;
    std::uint32_t fmt = 0;
    std::int32_t width = 0;
    std::int32_t subitem = 0;
};

struct ListViewState {
    std::size_t item_count = 0;
    std::vector<ListViewColumn> columns;
    const ImageList* normal_images = nullptr;
    const ImageList* small_images = nullptr;
    std::uint32_t ext_style = 0;
    std::uint32_t row_height = 0;  // from the parent's MEASUREITEM answer
};

struct NotifyHeader {
    WindowHandle from = 0;
    int id_from = 0;
    int code = 0;
};
// LVN_GETDISPINFOW: the control asks for one cell.
struct ListViewDispInfo {
    NotifyHeader hdr;
    std::uint32_t mask = 0;
    int item = 0;
    int subitem = 0;
    std::u16string text;      // the text buffer, resized to cch_text_max units
    int cch_text_max = 0;
    int image = -1;
};
// NM_RCLICK / NM_DBLCLK.
struct ItemActivate {
    NotifyHeader hdr;
    int item = -1;
    int subitem = 0;
    std::int32_t x = 0, y = 0;  // client coordinates of the click
};
struct MeasureItem {
    std::uint32_t item_height = 0;
};
struct DrawItem {
    int item = 0;
    Rect rect;
};
// One cell as a paint showed it.
struct PaintedCell {
    int row = 0;
    int column = 0;
    std::uint32_t mask = 0;
    std::u16string text;
    int image = -1;
};

enum class NotifyAction { Add, Modify, Delete };

struct NotifyIconData {
    std::uint32_t size = 0;
    WindowHandle hwnd = 0;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t callback_message = 0;
    std::optional<Icon> icon;
    std::u16string tip;
};

inline constexpr std::uint32_t NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4;

class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Windows. create_window sends CREATE (with `param`) before it returns.
    WindowHandle create_window(WindowProc proc, void* param, std::uint32_t ex_style = 0, WindowHandle owner = 0);
    // A dialog from a template: its controls, then INITDIALOG with `param` as lparam payload.
    WindowHandle create_dialog(int resource, Rect rect, const std::vector<ControlTemplate>& controls,
                               WindowHandle owner, WindowProc proc, void* param);
    // DESTROY to the window (owned windows first), then it is gone.
    bool destroy_window(WindowHandle h);
    bool is_window(WindowHandle h) const;
    std::int64_t send_message(WindowHandle h, std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam,
                              void* param = nullptr);
    // Any thread. False when the window does not exist.
    bool post_message(WindowHandle h, std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam);
    void post_quit_message(int exit_code);
    // Blocks until a message; false for the quit message.
    bool get_message(Message& out);
    std::int64_t dispatch_message(const Message& m);
    std::size_t pending_messages() const;
    std::optional<int> quit_code() const;

    std::uint32_t register_window_message(std::string_view name);  // 0xC000 and up, one id per name

    // Window state.
    void set_user_data(WindowHandle h, void* p);
    void* user_data(WindowHandle h) const;
    bool show_window(WindowHandle h, bool show);  // SW_SHOW / SW_HIDE
    bool is_visible(WindowHandle h) const;
    std::optional<Rect> window_rect(WindowHandle h) const;
    void set_window_pos(WindowHandle h, std::int32_t x, std::int32_t y);  // SWP_NOSIZE
    void set_window_size(WindowHandle h, std::int32_t w, std::int32_t hgt);
    void set_foreground(WindowHandle h) { foreground_ = h; }
    WindowHandle foreground() const { return foreground_; }
    void set_focus(WindowHandle h) { focus_ = h; }
    WindowHandle focus() const { return focus_; }
    std::uint32_t style(WindowHandle h) const;
    void set_style(WindowHandle h, std::uint32_t style);
    std::uint32_t ex_style(WindowHandle h) const;
    WindowHandle parent(WindowHandle h) const;
    // DWMWA_WINDOW_CORNER_PREFERENCE and the like; false when the system lacks rounded corners.
    bool set_window_attribute(WindowHandle h, std::uint32_t attribute, std::uint32_t value);
    std::optional<std::uint32_t> window_attribute(WindowHandle h, std::uint32_t attribute) const;
    void set_rounded_corners_supported(bool b) { rounded_corners_ = b; }
    // Repaint requests (RedrawWindow with RDW_INVALIDATE | RDW_UPDATENOW), per window.
    void redraw_window(WindowHandle h, Rect r);
    std::vector<Rect> redraws(WindowHandle h) const;

    // Dialog controls.
    WindowHandle dlg_item(WindowHandle dialog, int id) const;
    Control* control(WindowHandle dialog, int id);
    const Control* control(WindowHandle dialog, int id) const;
    bool set_dlg_item_text(WindowHandle dialog, int id, std::string_view utf8);
    bool set_control_image(WindowHandle dialog, int id, std::optional<Icon> icon);
    std::optional<Rect> control_screen_rect(WindowHandle dialog, int id) const;

    // DPI: none when the per-window entry point is missing (the caller then takes 96).
    std::optional<std::uint32_t> dpi_for_window(WindowHandle h) const { (void)h; return dpi_; }
    void set_dpi(std::optional<std::uint32_t> dpi) { dpi_ = dpi; }
    bool has_physical_to_logical() const { return physical_to_logical_; }
    void set_physical_to_logical(bool b) { physical_to_logical_ = b; }

    // Position of the last message taken from the queue (GetMessagePos).
    void set_message_pos(std::int16_t x, std::int16_t y) { msg_x_ = x; msg_y_ = y; }
    std::pair<std::int16_t, std::int16_t> message_pos() const { return {msg_x_, msg_y_}; }

    // Resources of the program.
    std::optional<Icon> load_icon(int resource, int edge = 32) const;
    std::optional<Menu> load_menu(int resource) const;
    // The program's resources are registered by the program at start.
    void add_icon_resource(int resource);
    void add_menu_resource(Menu menu);
    void remove_resource(int resource);

    // Pop-up menus: the next choices are scripted (0: dismissed). The call records the
    // menu, sends EXITMENULOOP to the owner and, without TPM_RETURNCMD, sends the chosen
    // COMMAND to the owner; it returns the choice with TPM_RETURNCMD, else nonzero when shown.
    std::int64_t track_popup_menu(const Menu& menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                  WindowHandle owner);
    void script_menu_choice(int command) { menu_choices_.push_back(command); }
    const std::vector<TrackedMenu>& tracked_menus() const { return tracked_; }

    // List views. Columns, count and image lists as the LVM_ messages set them.
    ListViewState* list_view(WindowHandle h);
    bool list_view_insert_column(WindowHandle h, int index, ListViewColumn column);
    bool list_view_set_item_count(WindowHandle h, std::size_t count);
    void list_view_set_image_list(WindowHandle h, const ImageList* list, bool small);
    void list_view_set_ext_style(WindowHandle h, std::uint32_t style);
    // WINDOWPOSCHANGED: an owner-drawn list asks its parent for the row height again.
    void list_view_window_pos_changed(WindowHandle h);
    std::optional<Rect> list_view_item_rect(WindowHandle h, int row) const;  // LVIR_BOUNDS, client coordinates
    int list_view_hit_test(WindowHandle h, std::int32_t x, std::int32_t y) const;  // -1: no row
    // Paints the visible rows: while owner-drawn, one DRAWITEM to the parent; then
    // one GETDISPINFO per visible cell. Returns the cells painted.
    std::vector<PaintedCell> list_view_paint(WindowHandle h);
    // A right click or double click at client (x, y); item -1 lets the parent hit-test.
    void list_view_click(WindowHandle h, int code, std::int32_t x, std::int32_t y, bool with_item);

    // Notification area.
    bool shell_notify_icon(NotifyAction action, const NotifyIconData& data);
    struct NotifyCall {
        NotifyAction action;
        NotifyIconData data;
    };
    const std::vector<NotifyCall>& notify_calls() const { return notify_calls_; }
    bool icon_present(WindowHandle h, std::uint32_t id) const;
    void set_taskbar_present(bool b);  // a missing taskbar refuses icons
    // The shell restarted: its icons are gone (the taskbar then announces itself).
    void restart_shell();
    std::optional<Rect> notify_icon_rect(WindowHandle h, std::uint32_t id) const;
    void set_icon_rect(std::optional<Rect> r) { icon_rect_ = r; }
    std::optional<Rect> taskbar_rect() const { return taskbar_rect_; }
    void set_taskbar_rect(std::optional<Rect> r) { taskbar_rect_ = r; }

private:
    struct Window {
        WindowProc proc;
        WindowHandle owner = 0;
        void* user_data = nullptr;
        bool visible = false;
        Rect rect;
        std::uint32_t style = 0;
        std::uint32_t ex_style = 0;
        std::map<std::uint32_t, std::uint32_t> attributes;
        std::vector<Control> controls;
        std::vector<Rect> redraws;
    };
    std::map<WindowHandle, ListViewState> lists_;
    Window* find(WindowHandle h);
    const Window* find(WindowHandle h) const;

    mutable std::mutex mu_;  // guards the queue and the window set for posts from other threads
    std::condition_variable cv_;
    std::deque<Message> queue_;
    std::optional<int> quit_code_;
    std::map<WindowHandle, std::unique_ptr<Window>> windows_;
    WindowHandle next_ = 0x10000;

    std::map<std::string, std::uint32_t, std::less<>> registered_;
    WindowHandle foreground_ = 0, focus_ = 0;
    std::optional<std::uint32_t> dpi_;
    bool physical_to_logical_ = false;
    bool rounded_corners_ = true;
    std::int16_t msg_x_ = 0, msg_y_ = 0;
    std::set<int> icon_resources_;
    std::map<int, Menu> menu_resources_;
    std::deque<int> menu_choices_;
    std::vector<TrackedMenu> tracked_;
    std::vector<NotifyCall> notify_calls_;
    std::set<std::pair<WindowHandle, std::uint32_t>> icons_;
    bool taskbar_present_ = true;
    std::optional<Rect> icon_rect_;
    std::optional<Rect> taskbar_rect_;
};

}  // namespace vellora::platform
