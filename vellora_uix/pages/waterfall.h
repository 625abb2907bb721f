// Waterfall: packs cells of one width into columns, each new cell under the
// shortest column, and keeps the window of cell indexes around the scroll
// position whose cells the desktop application draws. Whole pixels in
// unsigned 64-bit integers; every sum and product saturates and every
// difference stops at 0, since the sizes come from the desktop application.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "libs/codec/value.h"
#include "libs/settings/preferences.h"
#include "vellora_core/records/entry.h"

namespace vellora::uix::pages {

using EntryCache = std::map<std::int64_t, core::records::UiEntry>;

// Saturating helpers shared by the layouts and the pages.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);
// Truncation toward zero; negative and NaN give 0, too large the largest value.
std::uint64_t float_to_u64(float f);

struct LayoutCell {
    std::uint64_t id = 0;
    std::uint64_t height = 0;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
};

struct WaterfallConfig {
    std::optional<std::uint64_t> max_cell_height;
    std::optional<std::uint64_t> initial_high;
    std::uint64_t viewport_width = 0;
    std::uint64_t viewport_height = 0;
    std::uint64_t margin = 0;
    std::uint64_t cell_size = 0;
    std::uint64_t cell_space = 0;
    settings::CellInfo cell_info;
};

// One item of a search feed: only its id and its optional size are laid out.
struct FeedCell {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
};

struct Boundary {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    friend bool operator==(const Boundary&, const Boundary&) = default;
};

class Waterfall {
public:
    explicit Waterfall(const WaterfallConfig& config);

    void reset();
    std::uint64_t append_grid(const EntryCache& entries, const std::vector<std::uint64_t>& ids);
    std::uint64_t append_waterfall(const EntryCache& entries, const std::vector<std::uint64_t>& ids);
    std::uint64_t append_feed(const std::vector<FeedCell>& items);
    bool relayout(bool force);
    bool scroll_to(std::uint64_t y);
    bool update_boundary();
    codec::Value to_json() const;

    // The owner restarts a list: scroll offset and band 0, boundary 0 to 20.
    void restart_window();
    void set_viewport(std::uint64_t width, std::uint64_t height);
    // Cell size, spacing, maximum height and captions for the next placing.
    void set_cell_settings(const WaterfallConfig& config);

    const std::vector<LayoutCell>& cells() const { return cells_; }
    const std::vector<std::uint64_t>& column_heights() const { return column_heights_; }
    std::uint64_t cols() const { return cols_; }
    std::uint64_t cell_size() const { return cell_size_; }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    std::uint64_t scroll_top() const { return scroll_top_; }
    std::uint64_t viewport_height() const { return viewport_height_; }
    Boundary boundary() const { return boundary_; }
    std::pair<std::uint64_t, std::uint64_t> band() const { return {band_top_, band_bottom_}; }

private:
    std::uint64_t column_count() const;
    std::uint64_t content_width() const;
    void place(std::uint64_t id, std::uint64_t h);
    void set_band(std::uint64_t y);
    std::uint64_t finish_append();

    std::optional<std::uint64_t> max_cell_height_;
    settings::CellInfo cell_info_;
    std::vector<LayoutCell> cells_;
    std::vector<std::uint64_t> column_heights_;
    std::uint64_t viewport_width_ = 0;
    std::uint64_t viewport_height_ = 0;
    std::uint64_t scroll_top_ = 0;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    std::uint64_t margin_ = 0;
    std::uint64_t cell_size_ = 0;
    std::uint64_t cell_space_ = 0;
    std::uint64_t cols_ = 1;
    std::uint64_t granularity_ = 10;
    std::uint64_t band_top_ = 0;
    std::uint64_t band_bottom_ = 0;
    Boundary boundary_;
};

}  // namespace vellora::uix::pages
