/*
 * Keeps windows, dialog controls and list views as plain records in maps keyed by handle, and
 * turns calls on them into messages to the window procedures. A message reaches a procedure at
 * once through send_message, or waits in the queue from post_message until get_message and
 * dispatch_message hand it on. The mutex guards the window map and the queue, and it is released
 * before a procedure runs, because procedures call back into this class. Icon resources must be
 * registered before the dialogs that show them are created. List views and menus answer by sending
 * requests to their parent or owner and reading back what the handler left in the payload.
 */
#include "platform/desktop.h"

#include <algorithm>

namespace vellora::platform {

Desktop::Desktop() = default;
Desktop::~Desktop() = default;

// Takes no lock: callers hold mu_ already, and a std::mutex may not be locked twice by one thread.
// The pointer is good until destroy_window erases the entry.
Desktop::Window* Desktop::find(WindowHandle h) {
    auto it = windows_.find(h);
    return it == windows_.end() ? nullptr : it->second.get();
}

const Desktop::Window* Desktop::find(WindowHandle h) const {
    auto it = windows_.find(h);
    return it == windows_.end() ? nullptr : it->second.get();
}

WindowHandle Desktop::create_window(WindowProc proc, void* param, std::uint32_t ex_style, WindowHandle owner) {
    WindowHandle h;
    {
        std::lock_guard l(mu_);
        // Incremented before use, so handles start at 0x10001 and 0 stays free to mean no window.
        h = ++next_;
        auto w = std::make_unique<Window>();
        w->proc = std::move(proc);
        w->owner = owner;
        w->ex_style = ex_style;
        windows_[h] = std::move(w);
    }
    // Sent after the lock is released and the window is stored, so a CREATE handler can already
    // use the handle, for example with set_user_data. The handler's result is ignored and the
    // handle is returned either way.
    send_message(h, wm::CREATE, 0, 0, param);
    return h;
}

// Builds the dialog and a separate window for each control under one lock, then sends INITDIALOG
// once all of them can be found. The dialog takes its handle first and the controls the following
// ones: if the dialog is 0x10001, its first control is 0x10002.
WindowHandle Desktop::create_dialog(int resource, Rect rect, const std::vector<ControlTemplate>& controls,
                                    WindowHandle owner, WindowProc proc, void* param) {
    (void)resource;
    WindowHandle h;
    {
        std::lock_guard l(mu_);
        h = ++next_;
        auto w = std::make_unique<Window>();
        w->proc = std::move(proc);
        w->owner = owner;
        w->rect = rect;
        for (const auto& t : controls) {
            Control c;
            c.id = t.id;
            c.cls = t.cls;
            c.text = t.text;
            c.style = t.style;
            c.rect = t.rect;
            // An icon that is not registered at this moment leaves the control without an image;
            // registering it later does not fill it in.
            if (t.icon != 0 && icon_resources_.count(t.icon)) c.image = Icon{t.icon, 32};
            c.hwnd = ++next_;
            auto cw = std::make_unique<Window>();
            // Ownership by the dialog makes parent() lead list view messages to it and makes
            // destroy_window remove the controls along with it. Control windows get no procedure,
            // so messages sent to them return 0.
            cw->owner = h;
            // The control's window holds screen coordinates, while Control::rect stays relative to
            // the dialog. A dialog at left 100 with a control at left 10 gives a window at left
            // 110.
            cw->rect = Rect{rect.left + t.rect.left, rect.top + t.rect.top, rect.left + t.rect.right,
                            rect.top + t.rect.bottom};
            cw->style = t.style;
            cw->visible = true;
            windows_[c.hwnd] = std::move(cw);
            // Only this class name gets list state; for other handles the list_view calls find
            // nothing and do nothing.
            if (t.cls == "SysListView32") lists_[c.hwnd] = ListViewState{};
            w->controls.push_back(std::move(c));
        }
        windows_[h] = std::move(w);
    }
    send_message(h, wm::INITDIALOG, 0, 0, param);
    return h;
}

bool Desktop::destroy_window(WindowHandle h) {
    std::vector<WindowHandle> owned;
    {
        std::lock_guard l(mu_);
        if (!find(h)) return false;
        // Collects the handles first, because the recursive calls and the DESTROY handlers change
        // windows_ and need the lock themselves.
        for (const auto& [oh, w] : windows_) {
            if (w->owner == h) owned.push_back(oh);
        }
    }
    for (WindowHandle o : owned) destroy_window(o);
    // The window is still in the map here, so its DESTROY handler can read its user data and other
    // state one last time.
    send_message(h, wm::DESTROY, 0, 0);
    std::lock_guard l(mu_);
    windows_.erase(h);
    lists_.erase(h);
    // Clears these so that neither keeps naming a window that is gone.
    if (foreground_ == h) foreground_ = 0;
    if (focus_ == h) focus_ = 0;
    return true;
}

bool Desktop::is_window(WindowHandle h) const {
    std::lock_guard l(mu_);
    return find(h) != nullptr;
}

// Runs the procedure on the calling thread and bypasses the queue. A result of 0 can come from the
// handler, from a missing window or from a window without a procedure.
std::int64_t Desktop::send_message(WindowHandle h, std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam,
                                   void* param) {
    WindowProc proc;
    {
        std::lock_guard l(mu_);
        Window* w = find(h);
        if (!w || !w->proc) return 0;
        proc = w->proc;  // a copy: the procedure may destroy its own window
    }
    return proc(h, msg, wparam, lparam, param);
}

bool Desktop::post_message(WindowHandle h, std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam) {
    std::lock_guard l(mu_);
    if (!find(h)) return false;
    queue_.push_back(Message{h, msg, wparam, lparam});
    cv_.notify_all();
    return true;
}

// Quit goes to the back of the queue, so messages posted earlier are still delivered before the
// loop ends.
void Desktop::post_quit_message(int exit_code) {
    std::lock_guard l(mu_);
    queue_.push_back(Message{0, wm::QUIT, static_cast<std::uint64_t>(exit_code), 0});
    cv_.notify_all();
}

bool Desktop::get_message(Message& out) {
    std::unique_lock l(mu_);
    // The predicate covers both spurious wakeups and a message queued before the wait began.
    cv_.wait(l, [&] { return !queue_.empty(); });
    out = queue_.front();
    queue_.pop_front();
    if (out.msg == wm::QUIT) {
        // The cast undoes the one in post_quit_message, so a negative code such as -1 comes back
        // unchanged.
        quit_code_ = static_cast<int>(out.wparam);
        return false;
    }
    return true;
}

// Queued messages carry no typed payload, so the procedure sees a null param. If the window was
// destroyed while the message waited, the result is 0.
std::int64_t Desktop::dispatch_message(const Message& m) { return send_message(m.hwnd, m.msg, m.wparam, m.lparam); }

std::size_t Desktop::pending_messages() const {
    std::lock_guard l(mu_);
    return queue_.size();
}

std::optional<int> Desktop::quit_code() const {
    std::lock_guard l(mu_);
    return quit_code_;
}

std::uint32_t Desktop::register_window_message(std::string_view name) {
    std::lock_guard l(mu_);
    auto it = registered_.find(name);
    if (it != registered_.end()) return it->second;
    // Ids follow the number of names known so far: the first name gets 0xC000, the second 0xC001.
    // Entries must not be removed, or a later name could receive an id already in use.
    auto id = static_cast<std::uint32_t>(0xC000 + registered_.size());
    registered_.emplace(std::string(name), id);
    return id;
}

void Desktop::set_user_data(WindowHandle h, void* p) {
    std::lock_guard l(mu_);
    if (Window* w = find(h)) w->user_data = p;
}

void* Desktop::user_data(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    return w ? w->user_data : nullptr;
}

// Returns whether the window was visible before the call, not whether the call succeeded; an
// unknown handle also gives false.
bool Desktop::show_window(WindowHandle h, bool show) {
    std::lock_guard l(mu_);
    Window* w = find(h);
    if (!w) return false;
    bool was = w->visible;
    w->visible = show;
    return was;
}

bool Desktop::is_visible(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    return w && w->visible;
}

std::optional<Rect> Desktop::window_rect(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    if (!w) return std::nullopt;
    return w->rect;
}

void Desktop::set_window_pos(WindowHandle h, std::int32_t x, std::int32_t y) {
    std::lock_guard l(mu_);
    Window* w = find(h);
    if (!w) return;
    // The shift is taken from the old position before the rectangle is overwritten, and then
    // applied to each control's window. Moving a dialog from (100, 100) to (130, 90) shifts its
    // controls by (30, -10), which keeps control_screen_rect correct.
    std::int32_t dx = x - w->rect.left, dy = y - w->rect.top;
    w->rect = Rect{x, y, x + w->rect.width(), y + w->rect.height()};
    for (const auto& c : w->controls) {
        if (Window* cw = find(c.hwnd)) cw->rect = Rect{cw->rect.left + dx, cw->rect.top + dy, cw->rect.right + dx,
                                                       cw->rect.bottom + dy};
    }
}

// The top left corner stays put and the controls are neither moved nor resized.
void Desktop::set_window_size(WindowHandle h, std::int32_t width, std::int32_t height) {
    std::lock_guard l(mu_);
    if (Window* w = find(h)) w->rect = Rect{w->rect.left, w->rect.top, w->rect.left + width, w->rect.top + height};
}

std::uint32_t Desktop::style(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    return w ? w->style : 0;
}

void Desktop::set_style(WindowHandle h, std::uint32_t style) {
    std::lock_guard l(mu_);
    if (Window* w = find(h)) w->style = style;
}

std::uint32_t Desktop::ex_style(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    return w ? w->ex_style : 0;
}

WindowHandle Desktop::parent(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    return w ? w->owner : 0;
}

bool Desktop::set_window_attribute(WindowHandle h, std::uint32_t attribute, std::uint32_t value) {
    std::lock_guard l(mu_);
    Window* w = find(h);
    if (!w || !rounded_corners_) return false;
    w->attributes[attribute] = value;
    return true;
}

std::optional<std::uint32_t> Desktop::window_attribute(WindowHandle h, std::uint32_t attribute) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    if (!w) return std::nullopt;
    auto it = w->attributes.find(attribute);
    if (it == w->attributes.end()) return std::nullopt;
    return it->second;
}

void Desktop::redraw_window(WindowHandle h, Rect r) {
    std::lock_guard l(mu_);
    if (Window* w = find(h)) w->redraws.push_back(r);
}

std::vector<Rect> Desktop::redraws(WindowHandle h) const {
    std::lock_guard l(mu_);
    const Window* w = find(h);
    return w ? w->redraws : std::vector<Rect>{};
}

WindowHandle Desktop::dlg_item(WindowHandle dialog, int id) const {
    const Control* c = control(dialog, id);
    return c ? c->hwnd : 0;
}

// Locks mu_ itself, so it must not be called with the lock held. The pointer refers into the
// dialog's control vector, which is filled only at creation, and so lasts until the dialog is
// destroyed. With duplicate ids the first control wins.
Control* Desktop::control(WindowHandle dialog, int id) {
    std::lock_guard l(mu_);
    Window* w = find(dialog);
    if (!w) return nullptr;
    for (auto& c : w->controls) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

const Control* Desktop::control(WindowHandle dialog, int id) const {
    return const_cast<Desktop*>(this)->control(dialog, id);
}

bool Desktop::set_dlg_item_text(WindowHandle dialog, int id, std::string_view utf8) {
    Control* c = control(dialog, id);
    if (!c) return false;
    c->text = std::string(utf8);
    return true;
}

bool Desktop::set_control_image(WindowHandle dialog, int id, std::optional<Icon> icon) {
    Control* c = control(dialog, id);
    if (!c) return false;
    c->image = icon;
    return true;
}

// Reads the control's own window rather than Control::rect, since set_window_pos keeps only the
// former up to date.
std::optional<Rect> Desktop::control_screen_rect(WindowHandle dialog, int id) const {
    WindowHandle h = dlg_item(dialog, id);
    if (!h) return std::nullopt;
    return window_rect(h);
}

void Desktop::add_icon_resource(int resource) { icon_resources_.insert(resource); }

void Desktop::add_menu_resource(Menu menu) {
    // The key is read before the move so that it does not depend on the order in which the
    // assignment is evaluated.
    int id = menu.resource;
    menu_resources_[id] = std::move(menu);
}

// Icons and menus are numbered separately, so one number may name both, and both are dropped.
// Icons already set on controls are copies and remain.
void Desktop::remove_resource(int resource) {
    icon_resources_.erase(resource);
    menu_resources_.erase(resource);
}

std::optional<Icon> Desktop::load_icon(int resource, int edge) const {
    if (!icon_resources_.count(resource)) return std::nullopt;
    return Icon{resource, edge};
}

std::optional<Menu> Desktop::load_menu(int resource) const {
    auto it = menu_resources_.find(resource);
    if (it == menu_resources_.end()) return std::nullopt;
    return it->second;
}

// Takes one scripted choice per call and treats an empty script as a dismissal. A choice that the
// menu does not list is used up and also counts as dismissed, so a handler is not sent a command
// its menu lacks.
std::int64_t Desktop::track_popup_menu(const Menu& menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                       WindowHandle owner) {
    tracked_.push_back(TrackedMenu{menu.resource, flags, x, y, owner});
    int choice = 0;
    if (!menu_choices_.empty()) {
        choice = menu_choices_.front();
        menu_choices_.pop_front();
    }
    bool listed = std::any_of(menu.items.begin(), menu.items.end(),
                              [&](const MenuItem& i) { return i.id != 0 && i.id == choice; });
    if (!listed) choice = 0;
    // The owner hears that the menu closed before it receives any COMMAND.
    send_message(owner, wm::EXITMENULOOP, 0, 0);
    if (flags & TPM_RETURNCMD) return choice;
    if (choice != 0) send_message(owner, wm::COMMAND, static_cast<std::uint64_t>(choice), 0);
    // Means the menu was shown, even when it was dismissed; only TPM_RETURNCMD lets the caller see
    // the choice.
    return 1;
}

bool Desktop::shell_notify_icon(NotifyAction action, const NotifyIconData& data) {
    // Recorded before any check, so refused calls appear in notify_calls too.
    notify_calls_.push_back(NotifyCall{action, data});
    auto key = std::make_pair(data.hwnd, data.id);
    switch (action) {
        case NotifyAction::Add:
            // An icon is identified by window and id together. Adding a pair that is present
            // fails, and the caller has to use Modify instead.
            if (!taskbar_present_ || icons_.count(key)) return false;
            icons_.insert(key);
            return true;
        case NotifyAction::Modify: return taskbar_present_ && icons_.count(key) != 0;
        case NotifyAction::Delete: return icons_.erase(key) != 0;
    }
    return false;
}

bool Desktop::icon_present(WindowHandle h, std::uint32_t id) const { return icons_.count({h, id}) != 0; }

void Desktop::set_taskbar_present(bool b) {
    taskbar_present_ = b;
    // Bringing the taskbar back does not restore the icons; they must be added again.
    if (!b) icons_.clear();
}

// The taskbar counts as present throughout, so Add works again straight away. No message is sent
// from here.
void Desktop::restart_shell() { icons_.clear(); }

std::optional<Rect> Desktop::notify_icon_rect(WindowHandle h, std::uint32_t id) const {
    if (!icon_present(h, id)) return std::nullopt;
    // One configured rectangle serves all icons, and it may itself be unset.
    return icon_rect_;
}

}  // namespace vellora::platform

namespace vellora::platform {

// Map entries keep their address while other lists come and go, so the pointer holds until this
// list's window is destroyed.
ListViewState* Desktop::list_view(WindowHandle h) {
    auto it = lists_.find(h);
    return it == lists_.end() ? nullptr : &it->second;
}

bool Desktop::list_view_insert_column(WindowHandle h, int index, ListViewColumn column) {
    ListViewState* lv = list_view(h);
    if (!lv) return false;
    // Clamps the position into the valid range: with two columns, index -3 inserts at 0 and index
    // 9 appends at 2.
    auto at = std::min<std::size_t>(static_cast<std::size_t>(std::max(index, 0)), lv->columns.size());
    lv->columns.insert(lv->columns.begin() + static_cast<std::ptrdiff_t>(at), column);
    return true;
}

bool Desktop::list_view_set_item_count(WindowHandle h, std::size_t count) {
    ListViewState* lv = list_view(h);
    if (!lv) return false;
    lv->item_count = count;
    return true;
}

void Desktop::list_view_set_image_list(WindowHandle h, const ImageList* list, bool small) {
    if (ListViewState* lv = list_view(h)) (small ? lv->small_images : lv->normal_images) = list;
}

void Desktop::list_view_set_ext_style(WindowHandle h, std::uint32_t style) {
    if (ListViewState* lv = list_view(h)) lv->ext_style = style;
}

void Desktop::list_view_window_pos_changed(WindowHandle h) {
    ListViewState* lv = list_view(h);
    if (!lv || !(style(h) & LVS_OWNERDRAWFIXED)) return;
    MeasureItem mi;
    // The parent answers by writing into mi. A height left at 0 counts as no answer, and the
    // previous row height is kept.
    send_message(parent(h), wm::MEASUREITEM, 0, 0, &mi);
    if (mi.item_height != 0) lv->row_height = mi.item_height;
}

std::optional<Rect> Desktop::list_view_item_rect(WindowHandle h, int row) const {
    auto it = lists_.find(h);
    auto r = window_rect(h);
    if (it == lists_.end() || !r || row < 0 || static_cast<std::size_t>(row) >= it->second.item_count)
        return std::nullopt;
    auto rh = static_cast<std::int32_t>(it->second.row_height);
    // Client coordinates, without scrolling: with rows 20 high in a list 300 wide, row 2 spans (0,
    // 40) to (300, 60).
    return Rect{0, row * rh, r->width(), (row + 1) * rh};
}

int Desktop::list_view_hit_test(WindowHandle h, std::int32_t x, std::int32_t y) const {
    auto it = lists_.find(h);
    auto r = window_rect(h);
    // The zero height test also protects the division below. At height 20, y = 45 falls in row 2,
    // which is a hit only if the list has at least three items.
    if (it == lists_.end() || !r || it->second.row_height == 0 || x < 0 || y < 0 || x >= r->width()) return -1;
    auto row = static_cast<std::size_t>(y / static_cast<std::int32_t>(it->second.row_height));
    return row < it->second.item_count ? static_cast<int>(row) : -1;
}

// Asks the parent for each visible cell by NOTIFY and collects the answers. An owner-drawn list
// first sends one DRAWITEM for row 0, and goes on to the cells only if that handler clears the
// owner-draw style.
std::vector<PaintedCell> Desktop::list_view_paint(WindowHandle h) {
    std::vector<PaintedCell> out;
    ListViewState* lv = list_view(h);
    auto r = window_rect(h);
    if (!lv || !r) return out;
    WindowHandle parent_h = parent(h);
    if (style(h) & LVS_OWNERDRAWFIXED) {
        if (lv->item_count == 0) return out;
        DrawItem di{0, list_view_item_rect(h, 0).value_or(Rect{})};
        send_message(parent_h, wm::DRAWITEM, 0, 0, &di);
        // The style is read again because the parent may have changed it while handling DRAWITEM.
        // If it is still set, the result is empty.
        if (style(h) & LVS_OWNERDRAWFIXED) return out;
    }
    std::size_t rows = lv->item_count;
    if (lv->row_height > 0) {
        // Rounds up so that a partly visible last row is painted: height 50 with rows of 20 gives
        // 3. With no row height known, all items are painted.
        auto visible = static_cast<std::size_t>((r->height() + static_cast<std::int32_t>(lv->row_height) - 1) /
                                                static_cast<std::int32_t>(lv->row_height));
        rows = std::min(rows, visible);
    }
    // Finds the control id for this handle by searching the control lists of all windows; it stays
    // 0 if none contains it.
    int id = 0;
    for (const auto& [pid, w] : windows_) {
        (void)pid;
        for (const auto& c : w->controls) {
            if (c.hwnd == h) id = c.id;
        }
    }
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t col = 0; col < lv->columns.size(); ++col) {
            ListViewDispInfo di;
            di.hdr = NotifyHeader{h, id, LVN_GETDISPINFOW};
            di.item = static_cast<int>(row);
            di.subitem = static_cast<int>(col);
            di.mask = LVIF_TEXT | LVIF_IMAGE;
            di.cch_text_max = 260;
            // Gives the parent a zeroed buffer to write into, so text shorter than the buffer is
            // already terminated.
            di.text.assign(260, u'\0');
            send_message(parent_h, wm::NOTIFY, 0, 0, &di);
            PaintedCell cell{static_cast<int>(row), static_cast<int>(col), di.mask, {}, di.image};
            // Cuts the text at its first zero unit, dropping the rest of the buffer. If the parent
            // cleared the text bit in the mask, the cell's text stays empty.
            if (di.mask & LVIF_TEXT) cell.text = std::u16string(di.text.c_str());
            out.push_back(std::move(cell));
        }
    }
    return out;
}

void Desktop::list_view_click(WindowHandle h, int code, std::int32_t x, std::int32_t y, bool with_item) {
    int id = 0;
    for (const auto& [pid, w] : windows_) {
        (void)pid;
        for (const auto& c : w->controls) {
            if (c.hwnd == h) id = c.id;
        }
    }
    ItemActivate ia;
    ia.hdr = NotifyHeader{h, id, code};
    // A click outside the rows gives -1 as well, so a parent that gets -1 has to work from x and y
    // to tell the cases apart.
    ia.item = with_item ? list_view_hit_test(h, x, y) : -1;
    ia.x = x;
    ia.y = y;
    send_message(parent(h), wm::NOTIFY, 0, 0, &ia);
}

}  // namespace vellora::platform
