/*
 * Shows the records of a ListSource with the newest on top and turns clicks into tray events.
 * Columns fix what each subitem shows, and the source supplies text, images and ids when a
 * notification asks for them. Rows and record indexes run in opposite directions, and both
 * conversions rest on count_.
 */
#include "vellora_tray/ui/listview.h"

#include <string>

#include "base/log.h"
#include "vellora_tray/ui/fatal.h"
#include "vellora_tray/ui/resources.h"
#include "vellora_tray/ui/wide_text.h"
#include "vellora_tray/ui/window_geometry.h"

namespace vellora::tray::ui {

namespace {
constexpr const char* kTarget = "vellora_tray::win::listview";
}  // namespace

void ListView::add_column(ColumnKind kind, std::int32_t width) {
    platform::ListViewColumn c;
    switch (kind) {
        case ColumnKind::Image:
            c.mask = platform::LVCF_FMT | platform::LVCF_WIDTH | platform::LVCF_TEXT | platform::LVCF_SUBITEM;
            c.fmt = platform::LVCFMT_IMAGE | platform::LVCFMT_CENTER;
            break;
        case ColumnKind::Text:
            c.mask = platform::LVCF_FMT | platform::LVCF_WIDTH | platform::LVCF_TEXT | platform::LVCF_SUBITEM;
            c.fmt = platform::LVCFMT_LEFT;
            break;
        case ColumnKind::Spacer: c.mask = platform::LVCF_WIDTH; break;
    }
    auto dpi = static_cast<std::int32_t>(util::dpi_of(desktop_, hwnd_));
    // Widths are given for 96 dpi: 100 at 144 dpi becomes 150. If the scaling yields no value, the
    // width is used unscaled.
    c.width = util::mul_div(width, dpi, 96).value_or(width);
    // The subitem number is the column's index in columns_, so it is taken before the push_back
    // below; on_notify looks the kind up by it.
    c.subitem = static_cast<std::int32_t>(columns_.size());
    desktop_.list_view_insert_column(hwnd_, c.subitem, c);
    window_pos_changed();
    columns_.push_back(kind);
}

void ListView::window_pos_changed() { desktop_.list_view_window_pos_changed(hwnd_); }

void ListView::set_source(std::shared_ptr<ListSource> source) {
    // Fetched before the move below empties `source`; a null source passes null for both image
    // lists.
    const platform::ImageList* images = source ? source->image_list() : nullptr;
    source_ = std::move(source);
    desktop_.list_view_set_image_list(hwnd_, images, false);
    desktop_.list_view_set_image_list(hwnd_, images, true);
    window_pos_changed();
}

// `n` must match the number of records in the source, since count_ turns rows into record indexes;
// a stale count would show and act on other records.
void ListView::set_item_count(std::size_t n) {
    if (n > kMaxItemCount) fatal("Item count exceeds limit");
    desktop_.list_view_set_item_count(hwnd_, n);
    count_ = n;
}

void ListView::redraw() {
    platform::Rect r = util::window_rect(desktop_, hwnd_);
    desktop_.redraw_window(hwnd_, platform::Rect{0, 0, r.width(), r.height()});
}

void ListView::redraw_item(std::size_t index) {
    // Also keeps the unsigned subtraction below from wrapping; with three records, index 2 is row
    // 0.
    if (index >= count_) return;
    auto row = static_cast<int>(count_ - 1 - index);
    auto rect = desktop_.list_view_item_rect(hwnd_, row).value_or(platform::Rect{});
    desktop_.redraw_window(hwnd_, rect);
}

std::optional<int> ListView::row_of(const platform::ItemActivate& ia) const {
    int row = ia.item;
    // A notification without a row is located by its point instead; a point outside the rows ends
    // as nullopt.
    if (row == -1) row = desktop_.list_view_hit_test(hwnd_, ia.x, ia.y);
    if (row < 0) return std::nullopt;
    return row;
}

std::int64_t ListView::on_notify(const platform::NotifyHeader& header, void* param) {
    if (!source_) return 0;
    // Signed, so a row past the end turns negative instead of wrapping: with three records, row 0
    // is record 2 and row 3 is -1.
    auto record_of = [&](int row) { return static_cast<std::int32_t>(static_cast<std::int64_t>(count_) - 1 - row); };
    switch (header.code) {
        case platform::LVN_GETDISPINFOW: {
            auto& di = *static_cast<platform::ListViewDispInfo*>(param);
            if (di.subitem < 0 || static_cast<std::size_t>(di.subitem) >= columns_.size()) {
                fatal("The column does not exist");
            }
            std::int32_t index = record_of(di.item);
            switch (columns_[static_cast<std::size_t>(di.subitem)]) {
                case ColumnKind::Spacer: di.mask &= ~(platform::LVIF_TEXT | platform::LVIF_IMAGE); break;
                case ColumnKind::Text:
                    di.mask |= platform::LVIF_TEXT;
                    if (auto t = source_->text(index)) {
                        std::size_t len = static_cast<std::size_t>(std::max(di.cch_text_max, 0));
                        len = std::min(len, di.text.size());
                        util::copy_to_wide_buffer(std::span<char16_t>(di.text.data(), len), **t);
                    }
                    break;
                default:
                    di.mask |= platform::LVIF_IMAGE;
                    // Asking may make the source queue a LoadThumb, so painting is what starts a
                    // load; without an image, di.image keeps its incoming value.
                    if (auto i = source_->image(index)) di.image = *i;
                    break;
            }
            return 0;
        }
        case platform::NM_RCLICK: {
            auto& ia = *static_cast<platform::ItemActivate*>(param);
            auto row = row_of(ia);
            if (!row) return 0;
            // Taken before the menu opens, so the choice applies to the clicked record even if
            // rows shift meanwhile.
            auto id = source_->id(record_of(*row));
            if (!id) return 0;
            auto [x, y] = desktop_.message_pos();
            auto menu = desktop_.load_menu(res::MENU_LIST_ITEM);
            if (!menu) {
                log::error(kTarget, "Unable to load menu of list item: The specified resource name cannot be found "
                                    "in the image file.");
                return 0;
            }
            auto cmd = desktop_.track_popup_menu(*menu, platform::TPM_RETURNCMD | platform::TPM_LEFTALIGN, x, y,
                                                 desktop_.parent(hwnd_));
            // A dismissed menu returns 0 and matches neither command. The event is only queued, so
            // the list is not changed inside this notification.
            if (cmd == res::CMD_REVEAL_ENTRY) dispatcher_->dispatch(tray_event::RevealEntry{*id});
            if (cmd == res::CMD_REMOVE_ACTIVITY) dispatcher_->dispatch(tray_event::RemoveActivity{*id});
            return 0;
        }
        case platform::NM_DBLCLK: {
            auto& ia = *static_cast<platform::ItemActivate*>(param);
            auto row = row_of(ia);
            if (!row) return 0;
            if (auto id = source_->id(record_of(*row))) dispatcher_->dispatch(tray_event::RevealEntry{*id});
            return 0;
        }
        default: return 0;
    }
}

}  // namespace vellora::tray::ui
