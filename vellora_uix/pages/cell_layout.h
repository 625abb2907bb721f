// The cell layout of a files page: the waterfall core under the zoom step,
// the grid or waterfall mode, the fixed side margin and the status byte that
// tells the page what to do next.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_uix/pages/waterfall.h"

namespace vellora::uix::pages {

// 0 changed; 1 changed and more cells are wanted; 2 a setting changed, call
// advance; 3 unchanged.
enum class LayoutStatus : std::uint8_t { Changed = 0, WantsMore = 1, NotFinished = 2, Unchanged = 3 };

inline constexpr std::uint64_t kSideMargin = 28;

// Zoom step from a factor: factor / 5 truncated (saturating), times 5.
std::uint64_t zoom_step(float factor);
// 100 + step / 100 * 380, in single precision, truncated.
std::uint64_t cell_width_of_step(std::uint64_t step);

class CellLayout {
public:
    virtual ~CellLayout() = default;
    virtual std::uint64_t configure(const codec::Value& options) = 0;
    virtual void reset() = 0;
    virtual std::uint64_t set_cells(const EntryCache& entries, const std::vector<std::uint64_t>& ids) = 0;
    virtual std::uint64_t append_cells(const EntryCache& entries, const std::vector<std::uint64_t>& ids) = 0;
    virtual LayoutStatus advance() = 0;
    virtual LayoutStatus scroll(std::uint64_t x, std::uint64_t y) = 0;
    virtual LayoutStatus resize(std::uint64_t width, std::uint64_t height) = 0;
    virtual LayoutStatus zoom(float factor) = 0;
    virtual LayoutStatus set_cell_space(std::uint64_t spacing) = 0;
    virtual LayoutStatus set_max_cell_height(std::optional<std::uint64_t> height) = 0;
    virtual LayoutStatus set_cell_info(const settings::CellInfo& info) = 0;
    virtual std::uint64_t content_height() const = 0;
    virtual void write_state(codec::Value& object) const = 0;
    virtual std::pair<std::uint64_t, std::uint64_t> visible_range() const = 0;
};

class WaterfallLayout final : public CellLayout {
public:
    WaterfallLayout();

    std::uint64_t configure(const codec::Value& options) override;
    void reset() override;
    std::uint64_t set_cells(const EntryCache& entries, const std::vector<std::uint64_t>& ids) override;
    std::uint64_t append_cells(const EntryCache& entries, const std::vector<std::uint64_t>& ids) override;
    LayoutStatus advance() override;
    LayoutStatus scroll(std::uint64_t x, std::uint64_t y) override;
    LayoutStatus resize(std::uint64_t width, std::uint64_t height) override;
    LayoutStatus zoom(float factor) override;
    LayoutStatus set_cell_space(std::uint64_t spacing) override;
    LayoutStatus set_max_cell_height(std::optional<std::uint64_t> height) override;
    LayoutStatus set_cell_info(const settings::CellInfo& info) override;
    std::uint64_t content_height() const override { return core_.height(); }
    void write_state(codec::Value& object) const override;
    std::pair<std::uint64_t, std::uint64_t> visible_range() const override;

    const Waterfall& core() const { return core_; }
    std::uint64_t step() const { return step_; }
    bool as_grid() const { return as_grid_; }

private:
    LayoutStatus placed_status() const;
    void rebuild_keep_cells();

    WaterfallConfig config_;
    Waterfall core_;
    std::uint64_t step_ = 0;
    bool as_grid_ = false;
};

}  // namespace vellora::uix::pages
