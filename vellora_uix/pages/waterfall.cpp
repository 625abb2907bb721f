/*
 * Turns entry and feed sizes into cell positions and picks the range of cells that is sent out.
 * Each append call works out a height per item, puts the cell under the shortest column and then
 * refreshes the total height. Scrolling sets a band of pixels around the offset, the band gives a
 * window of cell indexes, and the JSON holds just the cells in that window. The setters only store
 * values, so columns and positions follow them at the next relayout. Appending leaves the window
 * as it was.
 */
#include "vellora_uix/pages/waterfall.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vellora::uix::pages {

namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxColumns = 10000;
}  // namespace

// Compares before adding, because an unsigned sum that is too large would wrap to a small value.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    // The integer quotient is the largest a whose product with b still fits.
    return a > kU64Max / b ? kU64Max : a * b;
}
std::uint64_t float_to_u64(float f) {
    // NaN needs its own test, since every comparison with it is false and it would reach the cast.
    if (std::isnan(f) || f <= 0.0f) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (f >= 18446744073709551616.0f) return kU64Max;
    // Converting a float outside the target's range is undefined, so the tests above leave only
    // values over 0 and under 2^64.
    return static_cast<std::uint64_t>(f);
}

Waterfall::Waterfall(const WaterfallConfig& c)
    : max_cell_height_(c.max_cell_height),
      cell_info_(c.cell_info),
      viewport_width_(c.viewport_width),
      viewport_height_(c.viewport_height),
      margin_(c.margin),
      cell_size_(c.cell_size),
      cell_space_(c.cell_space) {
    // The column count comes first: the column table, the content width and the first window are
    // all derived from it.
    cols_ = column_count();
    column_heights_.assign(cols_, 0);
    width_ = content_width();
    if (c.initial_high) {
        boundary_.high = *c.initial_high;
    } else {
        // A viewport 1000 high with cells of 200 in 5 columns gives 1500 / 300 * 5 = 25. A cell
        // size of 0 gives infinity, which saturates, or NaN when the height is 0 too, which ends
        // at the minimum of 20.
        const float high = static_cast<float>(viewport_height_) * 1.5f / (static_cast<float>(cell_size_) * 1.5f) *
                           static_cast<float>(cols_);
        boundary_.high = std::max<std::uint64_t>(float_to_u64(high), 20);
    }
}

// Never returns 0, which place relies on to find a column. One spacing is added to the width
// because n cells have only n - 1 gaps. Width 1000, margin 20, cells of 200 and spacing 10 give
// (1010 - 40) / 210 = 4 columns.
std::uint64_t Waterfall::column_count() const {
    const std::uint64_t step = sat_add(cell_size_, cell_space_);
    // A cell size and spacing of 0 would divide by 0.
    if (step == 0) return 1;
    const std::uint64_t wide = sat_add(viewport_width_, cell_space_);
    const std::uint64_t margins = sat_mul(margin_, 2);
    if (wide < margins) return 1;
    const std::uint64_t avail = wide - margins;
    if (avail <= step) return 1;
    // A width the desktop application reports absurdly wide must not make
    // the column table as large: no screen holds this many columns.
    return std::clamp<std::uint64_t>(avail / step, 1, kMaxColumns);
}

// The last column has no spacing after it: 4 columns of 200 with spacing 10 are 830 wide.
std::uint64_t Waterfall::content_width() const {
    if (cols_ == 0) return 0;
    return sat_sub(sat_mul(cols_, sat_add(cell_size_, cell_space_)), cell_space_);
}

// On a tie the leftmost column wins. With two columns, cells of 200 and spacing 10, the heights
// 100, 50 and 30 land at (0, 0), (210, 0) and (210, 60). The shortest column never gets shorter,
// so y never falls from one cell to the next, and update_boundary depends on that order.
void Waterfall::place(std::uint64_t id, std::uint64_t h) {
    const auto it = std::min_element(column_heights_.begin(), column_heights_.end());
    const auto column = static_cast<std::uint64_t>(it - column_heights_.begin());
    cells_.push_back(LayoutCell{id, h, sat_mul(column, sat_add(cell_size_, cell_space_)), *it});
    *it = sat_add(*it, sat_add(h, cell_space_));
}

// The total includes the spacing under the last cell of the tallest column.
std::uint64_t Waterfall::finish_append() {
    height_ = column_heights_.empty() ? 0 : *std::max_element(column_heights_.begin(), column_heights_.end());
    return height_;
}

// Keeps the column count, band and window. A new viewport or cell size changes the count only
// through relayout.
void Waterfall::reset() {
    cells_.clear();
    column_heights_.assign(cols_, 0);
    height_ = 0;
    width_ = content_width();
}

// Leaves the cells and columns alone; reset clears those.
void Waterfall::restart_window() {
    scroll_top_ = 0;
    band_top_ = 0;
    band_bottom_ = 0;
    boundary_ = Boundary{0, 20};
}

void Waterfall::set_viewport(std::uint64_t width, std::uint64_t height) {
    viewport_width_ = width;
    viewport_height_ = height;
}

// Cells already placed keep their heights, so new captions or a new maximum need a reset and a
// fresh append. A new cell size that gives the same column count reaches the x offsets only
// through a forced relayout. Margin and viewport in the argument are ignored.
void Waterfall::set_cell_settings(const WaterfallConfig& c) {
    max_cell_height_ = c.max_cell_height;
    cell_info_ = c.cell_info;
    cell_size_ = c.cell_size;
    cell_space_ = c.cell_space;
}

// Ids that are unknown or deleted are skipped and leave no gap. A file in cells of 200 with its
// name and size shown is 200 + 32 + 18 + 4 = 254 high.
std::uint64_t Waterfall::append_grid(const EntryCache& entries, const std::vector<std::uint64_t>& ids) {
    for (auto id : ids) {
        auto it = entries.find(static_cast<std::int64_t>(id));
        if (it == entries.end() || it->second.is_deleted) continue;
        const auto& e = it->second;
        const std::uint64_t name_line = (e.is_folder || cell_info_.filename) ? 32 : 0;
        const std::uint64_t info_line = (cell_info_.size || cell_info_.dimensions) ? 18 : 0;
        std::uint64_t caption = name_line + info_line;
        if (caption != 0) caption += 4;
        std::uint64_t h = sat_add(cell_size_, caption);
        // A folder while filenames are off gets neither the name line nor the extra 4 pixels: 218
        // with the size shown.
        if (e.is_folder && !cell_info_.filename) h = sat_add(cell_size_, info_line);
        place(static_cast<std::uint64_t>(e.id), h);
    }
    return finish_append();
}

// Scales each thumbnail down to the cell width less 8 and never enlarges it. In cells of 208 a 400
// by 300 thumbnail becomes 150 high, while one of 150 by 300 stays 300. Folders and files without
// a thumbnail size get a square.
std::uint64_t Waterfall::append_waterfall(const EntryCache& entries, const std::vector<std::uint64_t>& ids) {
    const std::uint64_t inner = sat_sub(cell_size_, 8);
    for (auto id : ids) {
        auto it = entries.find(static_cast<std::int64_t>(id));
        if (it == entries.end() || it->second.is_deleted) continue;
        const auto& e = it->second;
        std::uint64_t image = inner;
        if (!e.is_folder && e.thumb_width != 0 && e.thumb_height != 0) {
            if (e.thumb_width <= inner) {
                image = e.thumb_height;
            } else {
                image = float_to_u64(static_cast<float>(e.thumb_height) * static_cast<float>(inner) /
                                     static_cast<float>(e.thumb_width));
            }
        }
        // The limit holds for the image alone, so the whole cell can be higher by its caption.
        if (max_cell_height_) image = std::min(image, *max_cell_height_);
        // Folders take 44 whatever the caption settings. A file takes 62 with both lines, 44 with
        // the name only, 30 with the other line only and 8 with none.
        std::uint64_t caption = 44;
        if (!e.is_folder) {
            const std::uint64_t t = (cell_info_.filename ? 32 : 0) + ((cell_info_.size || cell_info_.dimensions) ? 18 : 0);
            caption = t == 0 ? 8 : t + 12;
        }
        place(static_cast<std::uint64_t>(e.id), sat_add(image, caption));
    }
    return finish_append();
}

std::uint64_t Waterfall::append_feed(const std::vector<FeedCell>& items) {
    for (const auto& item : items) {
        std::uint64_t image = cell_size_;
        // A width of 0 would divide by 0: such an item has no usable size.
        if (item.width && item.height && *item.width != 0) {
            // The image is 6 narrower than the cell and the 6 is added back to the height: in
            // cells of 206, an item of 400 by 300 gives 150 + 6, and 204 with the 48 below.
            image = sat_add(float_to_u64(static_cast<float>(sat_sub(cell_size_, 6)) * static_cast<float>(*item.height) /
                                         static_cast<float>(*item.width)),
                            6);
        }
        place(item.id, sat_add(image, 48));
    }
    return finish_append();
}

// Places the same cells again in their old order and with their old heights. Returns false when
// nothing was done, and true after a layout even if the window stayed the same.
bool Waterfall::relayout(bool force) {
    const auto cols = column_count();
    if (!force && cols == cols_) return false;
    cols_ = cols;
    width_ = content_width();
    column_heights_.assign(cols_, 0);
    // The old cells are moved out first because place appends to the member while the loop reads
    // them.
    auto placed = std::move(cells_);
    cells_.clear();
    cells_.reserve(placed.size());
    for (const auto& c : placed) place(c.id, c.height);
    finish_append();
    // The band depends on the new total height and the window on the band, so this order matters.
    set_band(scroll_top_);
    update_boundary();
    return true;
}

// Reaches 2.5 viewport heights each way, or the whole content height if that is less. Viewport
// 800, content 10000 and y 3000 give a band from 1000 to 5000.
void Waterfall::set_band(std::uint64_t y) {
    const std::uint64_t half = std::min(sat_mul(viewport_height_, 5), sat_mul(height_, 2)) / 2;
    band_top_ = sat_sub(y, half);
    band_bottom_ = sat_add(y, half);
}

bool Waterfall::scroll_to(std::uint64_t y) {
    scroll_top_ = y;
    set_band(y);
    return update_boundary();
}

// Derives the index window from the band and returns whether it changed.
bool Waterfall::update_boundary() {
    std::uint64_t low = 0;
    if (band_top_ != 0) {
        // With fewer cells than columns the scan can't find one in each column, so low stays 0 and
        // the shorter table is enough.
        std::vector<bool> seen(static_cast<std::size_t>(std::min<std::uint64_t>(cols_, cells_.size() + 1)), false);
        std::uint64_t collected = 0;
        for (std::size_t i = cells_.size(); i-- > 0;) {
            // Going backwards, each column gives its last cell that starts at or above the band
            // top. Once all have given one, the next lower index becomes low, so tall cells
            // reaching into the band are kept.
            if (collected >= cols_) {
                low = i;
                break;
            }
            const auto& c = cells_[i];
            if (c.y > band_top_) continue;
            const std::uint64_t step = sat_add(cell_size_, cell_space_);
            const std::uint64_t column = step == 0 ? 0 : c.x / step;
            if (column < seen.size() && !seen[column]) {
                seen[column] = true;
                ++collected;
            }
        }
    }
    // If no cell starts below the band, the window runs 20 past the end, so a few cells appended
    // later already fall inside it.
    std::uint64_t high = sat_add(cells_.size(), 20);
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(low, cells_.size())); i < cells_.size(); ++i) {
        if (cells_[i].y > band_bottom_) {
            high = i;
            break;
        }
    }
    // Rounds outward to multiples of the granularity, 37 to 52 becoming 30 to 60, so small scrolls
    // often leave the window unchanged.
    low = low / granularity_ * granularity_;
    if (high % granularity_ != 0) high = sat_add(high / granularity_ * granularity_, granularity_);
    const Boundary next{low, high};
    if (next == boundary_) return false;
    boundary_ = next;
    return true;
}

codec::Value Waterfall::to_json() const {
    codec::Value cells = codec::Value::array();
    // The window may end beyond the last cell.
    const std::uint64_t end = std::min<std::uint64_t>(boundary_.high, cells_.size());
    for (std::uint64_t i = boundary_.low; i < end; ++i) {
        const auto& c = cells_[static_cast<std::size_t>(i)];
        codec::Value cell = codec::Value::object();
        cell.push("h", c.height);
        // As text, an id above 2^53 stays exact for readers that hold numbers as doubles.
        cell.push("id", std::to_string(c.id));
        cell.push("w", cell_size_);
        cell.push("x", c.x);
        cell.push("y", c.y);
        cells.as_array().push_back(std::move(cell));
    }
    codec::Value boundary = codec::Value::object();
    boundary.push("high", boundary_.high);
    boundary.push("low", boundary_.low);
    codec::Value v = codec::Value::object();
    v.push("boundary", std::move(boundary));
    v.push("cell_size", cell_size_);
    v.push("cell_space", cell_space_);
    v.push("cells", std::move(cells));
    v.push("cols", cols_);
    v.push("height", height_);
    v.push("margin", margin_);
    v.push("viewport_height", viewport_height_);
    v.push("viewport_width", viewport_width_);
    v.push("width", width_);
    return v;
}

}  // namespace vellora::uix::pages
