/*
 * Turns page options and view events into calls on a waterfall core, and answers with a status
 * that tells the page what to do next. Settings are written to config_ first and then handed to
 * core_, which holds the cells. A changed zoom, spacing, height limit or cell info leaves the
 * cells where they are, so the page must follow up with advance. Advancing, scrolling and resizing
 * work on the core at once and report through placed_status.
 */
#include "vellora_uix/pages/cell_layout.h"

#include <cmath>
#include <string>

namespace vellora::uix::pages {

// A factor of 37 gives 7.4, cut to 7, so the step is 35.
std::uint64_t zoom_step(float factor) { return sat_mul(float_to_u64(factor / 5.0f), 5); }

// Step 0 gives the smallest width, 100; step 50 gives 100 + 190 = 290.
std::uint64_t cell_width_of_step(std::uint64_t step) {
    return sat_add(100, float_to_u64(static_cast<float>(step) / 100.0f * 380.0f));
}

// The core is built from config_, so config_ has to stay declared before core_ in the class.
WaterfallLayout::WaterfallLayout() : core_(config_) {}

// The cells keep their places until the page sets them again and advances.
void WaterfallLayout::rebuild_keep_cells() { core_.set_cell_settings(config_); }

// Starts the layout over from an options value and returns the high end of the core's boundary. A
// flag, zoom factor or spacing that is absent or of the wrong type falls back to its default.
std::uint64_t WaterfallLayout::configure(const codec::Value& o) {
    auto member = [&](const char* key) -> const codec::Value* { return o.is_object() ? o.find(key) : nullptr; };
    const auto* grid = member("as_grid");
    as_grid_ = grid && grid->is_bool() && grid->as_bool();
    const auto* zoom = member("zoom_factor");
    const float factor = zoom && zoom->is_number() ? static_cast<float>(zoom->as_number()) : 0.0f;
    const auto* vw = member("viewport_width");
    const auto* vh = member("viewport_height");
    const auto* space = member("cell_space");
    const auto* max_h = member("max_cell_height");
    // Starting from a fresh config keeps settings of an earlier call from surviving when the new
    // options leave them out.
    config_ = WaterfallConfig{};
    config_.viewport_width = vw ? vw->as_uint() : 0;
    config_.viewport_height = vh ? vh->as_uint() : 0;
    config_.cell_space = space && space->is_number() ? float_to_u64(static_cast<float>(space->as_number())) : 0;
    if (max_h && max_h->is_uint()) config_.max_cell_height = max_h->as_uint();
    if (const auto* info = member("cell_info"); info && info->is_object()) {
        auto flag = [&](const char* key, bool fallback) {
            const auto* f = info->find(key);
            return f && f->is_bool() ? f->as_bool() : fallback;
        };
        const settings::CellInfo d;
        config_.cell_info = settings::CellInfo{flag("filename", d.filename),   flag("extension", d.extension),
                                               flag("size", d.size),           flag("dimensions", d.dimensions),
                                               flag("sync_status", d.sync_status), flag("link", d.link)};
    }
    // A NaN or infinite factor counts as 0, which gives cells 100 wide.
    step_ = zoom_step(std::isfinite(factor) ? factor : 0.0f);
    config_.cell_size = cell_width_of_step(step_);
    config_.margin = kSideMargin;
    // The core is replaced, not updated, so cells set before do not carry over.
    core_ = Waterfall(config_);
    return core_.boundary().high;
}

// Goes further than the reset inside set_cells, which leaves the window as it is.
void WaterfallLayout::reset() {
    core_.reset();
    core_.restart_window();
}

std::uint64_t WaterfallLayout::set_cells(const EntryCache& entries, const std::vector<std::uint64_t>& ids) {
    core_.reset();
    return append_cells(entries, ids);
}

// The mode was chosen by configure; appending does not change it.
std::uint64_t WaterfallLayout::append_cells(const EntryCache& entries, const std::vector<std::uint64_t>& ids) {
    return as_grid_ ? core_.append_grid(entries, ids) : core_.append_waterfall(entries, ids);
}

// With 40 cells held and a high boundary of 60 the page is asked for more; with 60 held the answer
// is plain Changed.
LayoutStatus WaterfallLayout::placed_status() const {
    return core_.cells().size() < core_.boundary().high ? LayoutStatus::WantsMore : LayoutStatus::Changed;
}

LayoutStatus WaterfallLayout::advance() {
    core_.relayout(true);
    return placed_status();
}

// The horizontal position is ignored, since the core is scrolled by y alone.
LayoutStatus WaterfallLayout::scroll(std::uint64_t, std::uint64_t y) {
    if (!core_.scroll_to(y)) return LayoutStatus::Unchanged;
    return placed_status();
}

LayoutStatus WaterfallLayout::resize(std::uint64_t width, std::uint64_t height) {
    // Compared before set_viewport overwrites the height held by the core.
    const bool height_changed = height != core_.viewport_height();
    config_.viewport_width = width;
    config_.viewport_height = height;
    core_.set_viewport(width, height);
    const bool placed = core_.relayout(false);
    if (!placed && !height_changed) return LayoutStatus::Unchanged;
    // A taller window widens the band without placing anything again.
    if (!placed) core_.scroll_to(core_.scroll_top());
    return placed_status();
}

LayoutStatus WaterfallLayout::zoom(float factor) {
    // A factor that is not a number says nothing about the wanted size.
    if (!std::isfinite(factor)) return LayoutStatus::Unchanged;
    const auto step = zoom_step(factor);
    // Factors 52 and 54 both land on step 50, so small zoom movements cause no new layout.
    if (step == step_) return LayoutStatus::Unchanged;
    step_ = step;
    config_.cell_size = cell_width_of_step(step);
    rebuild_keep_cells();
    return LayoutStatus::NotFinished;
}

LayoutStatus WaterfallLayout::set_cell_space(std::uint64_t spacing) {
    config_.cell_space = spacing;
    rebuild_keep_cells();
    return LayoutStatus::NotFinished;
}

LayoutStatus WaterfallLayout::set_max_cell_height(std::optional<std::uint64_t> height) {
    // Two empty limits compare equal, so clearing a limit that is not set is Unchanged.
    if (height == config_.max_cell_height) return LayoutStatus::Unchanged;
    config_.max_cell_height = height;
    rebuild_keep_cells();
    return LayoutStatus::NotFinished;
}

LayoutStatus WaterfallLayout::set_cell_info(const settings::CellInfo& info) {
    if (info == config_.cell_info) return LayoutStatus::Unchanged;
    config_.cell_info = info;
    rebuild_keep_cells();
    return LayoutStatus::NotFinished;
}

void WaterfallLayout::write_state(codec::Value& object) const {
    codec::Value zoom = codec::Value::object();
    // The published factor is the rounded step, not the factor the page passed in: after zoom(37)
    // it reads 35.
    zoom.push("factor", step_);
    zoom.push("label", std::to_string(core_.cell_size()) + "px");
    object.push("layout_mode", as_grid_ ? "grid" : "waterfall");
    object.push("waterfall", core_.to_json());
    object.push("zoom", std::move(zoom));
}

std::pair<std::uint64_t, std::uint64_t> WaterfallLayout::visible_range() const {
    const auto b = core_.boundary();
    return {b.low, b.high};
}

}  // namespace vellora::uix::pages
