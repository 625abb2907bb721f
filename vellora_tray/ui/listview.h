// The popover's owner-data list view: newest activity at the top (row r shows
// record count - 1 - r), cells read from the list source while painting, a
// right-click menu and a double click that reveal or remove the row's entry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktop.h"
#include "vellora_tray/ui/activities.h"
#include "vellora_tray/ui/dispatch.h"

namespace vellora::tray::ui {

enum class ColumnKind : std::uint8_t { Image = 0, Text = 1, Spacer = 2 };

inline constexpr std::size_t kMaxItemCount = 100000000;

class ListView {
public:
    ListView(platform::Desktop& desktop, std::shared_ptr<Dispatcher> dispatcher)
        : desktop_(desktop), dispatcher_(std::move(dispatcher)) {}

    void attach(platform::WindowHandle hwnd) { hwnd_ = hwnd; }
    platform::WindowHandle hwnd() const { return hwnd_; }
    void add_column(ColumnKind kind, std::int32_t width);
    void set_source(std::shared_ptr<ListSource> source);
    void set_item_count(std::size_t n);
    std::size_t count() const { return count_; }
    void redraw();
    void redraw_item(std::size_t index);
    // WM_NOTIFY from the list view; `param` is the notification record.
    std::int64_t on_notify(const platform::NotifyHeader& header, void* param);
    const std::vector<ColumnKind>& columns() const { return columns_; }

private:
    void window_pos_changed();
    std::optional<int> row_of(const platform::ItemActivate& ia) const;

    platform::Desktop& desktop_;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::vector<ColumnKind> columns_;
    std::size_t count_ = 0;
    std::shared_ptr<ListSource> source_;
    platform::WindowHandle hwnd_ = 0;
};

}  // namespace vellora::tray::ui
