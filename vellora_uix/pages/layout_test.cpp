// The waterfall core and the files page's cell layout: the geometry of the
// examples, the zoom table, and sizes no window has (zero, huge, not a number).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/codec/json_text.h"
#include "vellora_uix/pages/cell_layout.h"

namespace vellora::uix::pages {
namespace {

// The ceiling an overflowing height, width or step has to stop at; a small number in its place
// would mean the arithmetic wrapped round past 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets only what the layout tests vary. Other fields keep their defaults, so a test that needs a
// deleted entry sets is_deleted afterwards.
core::records::UiEntry layout_entry(std::int64_t id, std::uint64_t tw, std::uint64_t th, bool folder = false) {
    core::records::UiEntry e;
    e.id = id;
    e.thumb_width = tw;
    e.thumb_height = th;
    e.is_folder = folder;
    return e;
}

WaterfallConfig layout_config(std::uint64_t vw, std::uint64_t vh, std::uint64_t margin, std::uint64_t cell,
                              std::uint64_t space) {
    WaterfallConfig c;
    c.viewport_width = vw;
    c.viewport_height = vh;
    c.margin = margin;
    c.cell_size = cell;
    c.cell_space = space;
    return c;
}

// The margin counts on both sides and the last column needs no gap after it: 1000 - 2 * 32 + 16 =
// 952 holds 3 strides of 240 + 16, and 3 cells with 2 gaps are 752 wide. No cell has been appended
// yet, so boundary() shows the starting window, whose end depends on the viewport: 20 for a height
// of 800, 30 for 2400.
TEST(Waterfall, ColumnsWidthAndFirstBoundary) {
    struct Case {
        std::uint64_t vw, vh, margin, cell, space;
        std::uint64_t cols, width, high;
    } cases[] = {
        {1000, 800, 32, 240, 16, 3, 752, 20},
        {1000, 2400, 32, 240, 16, 3, 752, 30},
        {50, 800, 32, 240, 16, 1, 240, 20},       // narrower than both margins
        {304, 800, 32, 240, 16, 1, 240, 20},      // avail = cell + space: one column
        {1000, 800, 0, 0, 0, 1, 0, kMax},          // no cell size: one column, nothing divided by 0
        {kMax, 800, 28, 100, 0, 10000, 1000000, 80000}, // an absurd width: the column table stays small
    };
    // The last case would ask for about 1.8e17 columns of 100, so the count has to be capped
    // before the column table is allocated; column_heights() shows the table kept to 10000.
    for (const auto& c : cases) {
        Waterfall w(layout_config(c.vw, c.vh, c.margin, c.cell, c.space));
        EXPECT_EQ(w.cols(), c.cols) << c.vw << " " << c.cell;
        EXPECT_EQ(w.width(), c.width) << c.vw << " " << c.cell;
        EXPECT_EQ(w.boundary().high, c.high) << c.vw << " " << c.vh;
        EXPECT_EQ(w.column_heights().size(), c.cols);
    }
}

// A cell of 240 leaves 232 for the image, and the 8 come back on the height: without captions id 1
// keeps its 50 and gets 58, while id 2 scales to 116 and gets 124. The first five caption flags
// together add 54, which makes them 112 and 178. A missing size gives the square 240, and a folder
// is 276 in the waterfall with or without captions.
TEST(Waterfall, CellHeightsByModeAndCaption) {
    EntryCache entries;
    entries[1] = layout_entry(1, 100, 50);           // narrower than cell - 8
    entries[2] = layout_entry(2, 464, 232);          // wider: scaled to 232 * 232 / 464
    entries[3] = layout_entry(3, 0, 0);              // no thumbnail size
    entries[4] = layout_entry(4, 10, 10, true);      // a folder
    // One pixel wide, so it is not scaled, and adding the border to kMax has to saturate. The grid
    // ignores thumbnail sizes and gives this entry the same height as any other file.
    entries[5] = layout_entry(5, 1, kMax);           // a thumbnail no screen shows
    entries[6] = layout_entry(6, 10, 10);
    entries[6].is_deleted = true;
    struct Case {
        bool grid;
        settings::CellInfo info;
        std::vector<std::uint64_t> heights;
    } cases[] = {
        {true, {false, false, false, false, false, false}, {240, 240, 240, 240, 240}},
        {true, {true, true, true, true, true, false}, {294, 294, 294, 294, 294}},
        {true, {false, false, true, false, false, false}, {262, 262, 262, 258, 262}},
        {false, {true, true, true, true, true, false}, {112, 178, 294, 276, kMax}},
        {false, {false, false, false, false, false, false}, {58, 124, 240, 276, kMax}},
    };
    for (const auto& c : cases) {
        auto cfg = layout_config(1000, 800, 28, 240, 16);
        cfg.cell_info = c.info;
        Waterfall w(cfg);
        // Id 6 is deleted and 99 has no entry, so seven ids give five cells, and index i still
        // belongs to id i + 1.
        const std::vector<std::uint64_t> ids{1, 2, 3, 4, 5, 6, 99};
        if (c.grid) {
            w.append_grid(entries, ids);
        } else {
            w.append_waterfall(entries, ids);
        }
        // Has to stop the test on failure, since the loop below indexes five cells.
        ASSERT_EQ(w.cells().size(), 5u) << "deleted and unknown ids are skipped";
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(w.cells()[i].height, c.heights[i]) << i << " grid " << c.grid;
    }
}

TEST(Waterfall, PlacementAndRelayout) {
    EntryCache entries;
    for (int i = 1; i <= 4; ++i) entries[i] = layout_entry(i, 232, 232);
    // 600 - 2 * 28 + 16 = 560 holds 2 strides of 256, so the third cell has to go below one of the
    // first two.
    Waterfall w(layout_config(600, 800, 28, 240, 16));
    ASSERT_EQ(w.cols(), 2u);
    w.append_waterfall(entries, {1, 2, 3});
    // Equal columns: the left one wins.
    EXPECT_EQ(w.cells()[0].x, 0u);
    EXPECT_EQ(w.cells()[1].x, 256u);
    EXPECT_EQ(w.cells()[2].x, 0u);
    EXPECT_EQ(w.cells()[2].y, w.cells()[0].height + 16);
    const auto before = w.cells()[2].y;
    // 610 still gives 2 columns (570 / 256), so the placed cells may stay where they are. 1000
    // gives 3 (960 / 256), and the third cell moves from below the first to the top of the new
    // column.
    w.set_viewport(610, 900);
    EXPECT_FALSE(w.relayout(false)) << "same column count";
    EXPECT_EQ(w.cells()[2].y, before);
    w.set_viewport(1000, 900);
    EXPECT_TRUE(w.relayout(false));
    EXPECT_EQ(w.cols(), 3u);
    EXPECT_EQ(w.cells()[2].y, 0u);
}

TEST(Waterfall, FeedCells) {
    Waterfall w(layout_config(1000, 800, 28, 240, 16));
    // The image gets 234 of the 240, and 6 for the border and a further 48 are added: 100 x 50
    // becomes 117 + 6 + 48 = 171. Without a usable size the height is 240 + 48 = 288, which also
    // keeps a width of 0 out of the division.
    w.append_feed({{1, 100, 50}, {2, std::nullopt, 50}, {3, 0, 50}, {4, 1, kMax}, {5, 0, 0}});
    ASSERT_EQ(w.cells().size(), 5u);
    EXPECT_EQ(w.cells()[0].height, 117u + 6 + 48);  // 234 * 50 / 100, plus the border
    EXPECT_EQ(w.cells()[1].height, 288u);            // without both sizes
    EXPECT_EQ(w.cells()[2].height, 288u);            // a width of 0 counts as no size
    EXPECT_EQ(w.cells()[3].height, kMax);
    EXPECT_EQ(w.cells()[4].height, 288u);
}

TEST(Waterfall, BoundaryFollowsTheScroll) {
    // With no cells the window stays at its starting {0, 20} at each offset, and writing the JSON
    // must not index into the empty cell list even though high is 20.
    Waterfall empty(layout_config(1000, 800, 32, 240, 16));
    for (std::uint64_t y : {std::uint64_t{0}, std::uint64_t{500}, kMax}) {
        empty.scroll_to(y);
        EXPECT_EQ(empty.boundary(), (Boundary{0, 20})) << y;
        EXPECT_TRUE(empty.to_json().find("cells")->as_array().empty());
    }
    EntryCache entries;
    std::vector<std::uint64_t> ids;
    for (int i = 1; i <= 300; ++i) {
        entries[i] = layout_entry(i, 232, 232);
        ids.push_back(static_cast<std::uint64_t>(i));
    }
    // 300 equal cells in 3 columns make 100 rows at least 256 apart (232 + 8 + 16), about 25600 in
    // height. An offset of 20000 therefore lies inside the content, with cells left out at both
    // ends of the window.
    Waterfall w(layout_config(1000, 800, 32, 240, 16));
    w.append_waterfall(entries, ids);
    // The result tells whether the window changed, not whether the offset did, as the later call
    // with 20001 shows.
    EXPECT_TRUE(w.scroll_to(0));
    EXPECT_EQ(w.boundary().high, 30u);
    EXPECT_EQ(w.boundary().low, 0u);
    EXPECT_TRUE(w.scroll_to(20000));
    const auto b = w.boundary();
    EXPECT_EQ(b.low % 10, 0u);
    EXPECT_EQ(b.high % 10, 0u);
    EXPECT_GT(b.low, 0u);
    EXPECT_LT(b.high, 300u);
    EXPECT_FALSE(w.scroll_to(20001)) << "a scroll inside the window changes nothing";
    const auto json = w.to_json();
    // Only the cells from low up to, but not including, high are written. Ids start at 1 and were
    // appended in order, so the cell at index low has id low + 1.
    const auto& cells = json.find("cells")->as_array();
    EXPECT_EQ(cells.size(), b.high - b.low);
    EXPECT_EQ(cells.front().find("id")->as_string(), std::to_string(b.low + 1));
    // The far edge of the band would overflow at this offset, so it has to saturate, and low may
    // not pass the 300 cells there are.
    w.scroll_to(kMax);
    EXPECT_EQ(w.band().second, kMax);
    EXPECT_LE(w.boundary().low, 300u);
}

TEST(CellLayout, ZoomTableInSinglePrecision) {
    // Five steps add 19, except where the fraction is cut off in float: step 65 lands just below
    // 347 and gives 346, between 328 for step 60 and 366 for step 70. A change of precision or
    // rounding can show up in that entry.
    const std::uint64_t widths[] = {100, 119, 138, 157, 176, 195, 214, 233, 252, 271, 290,
                                    309, 328, 346, 366, 385, 404, 423, 442, 461, 480};
    for (std::uint64_t step = 0; step <= 100; step += 5) EXPECT_EQ(cell_width_of_step(step), widths[step / 5]) << step;
    // A factor falls to the multiple of 5 at or below it, so 12.5 gives 10 and 99.9 gives 95. A
    // negative factor and NaN both give step 0.
    struct Case {
        float factor;
        std::uint64_t step, width;
    } cases[] = {{12.5f, 10, 138}, {99.9f, 95, 461}, {-3.0f, 0, 100}, {65.0f, 65, 346},
                 {std::nanf(""), 0, 100}};
    EXPECT_EQ(zoom_step(1e30f), kMax);  // saturates rather than wrapping
    EXPECT_EQ(cell_width_of_step(kMax), kMax);
    for (const auto& c : cases) {
        EXPECT_EQ(zoom_step(c.factor), c.step) << c.factor;
        EXPECT_EQ(cell_width_of_step(zoom_step(c.factor)), c.width) << c.factor;
    }
}

// The text has to be valid JSON, because the parse result is unwrapped without a check.
codec::Value layout_options_of(const char* text) { return codec::parse(text).value(); }

TEST(CellLayout, StatusesAndState) {
    WaterfallLayout layout;
    EXPECT_EQ(layout.configure(layout_options_of(
                  R"({"zoom_factor":0,"viewport_width":1000,"viewport_height":800,"cell_space":20,"as_grid":true})")),
              64u);
    codec::Value state = codec::Value::object();
    layout.write_state(state);
    state.normalize();
    EXPECT_EQ(state.find("layout_mode")->as_string(), "grid");
    EXPECT_EQ(codec::to_text(*state.find("zoom")), R"({"factor":0,"label":"100px"})");
    // The layout was configured with factor 0, so zooming to 0 changes nothing. Further down, 52
    // falls to step 50, which is already set.
    EXPECT_EQ(layout.zoom(0.0f), LayoutStatus::Unchanged);
    EXPECT_EQ(layout.zoom(50.0f), LayoutStatus::NotFinished);
    EXPECT_EQ(layout.zoom(52.0f), LayoutStatus::Unchanged) << "same step";
    // zoom_step alone would turn NaN into step 0, so zoom has to refuse factors that are not
    // finite; the step that is still 50 afterwards proves it did.
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) EXPECT_EQ(layout.zoom(bad), LayoutStatus::Unchanged);
    EXPECT_EQ(layout.step(), 50u);
    // configure was given the same 20, so this status does not show that the caller's value
    // differs from the one before.
    EXPECT_EQ(layout.set_cell_space(20), LayoutStatus::NotFinished) << "always 2";
    EXPECT_EQ(layout.set_max_cell_height(std::nullopt), LayoutStatus::Unchanged);
    EXPECT_EQ(layout.set_max_cell_height(400), LayoutStatus::NotFinished);
    EXPECT_EQ(layout.set_cell_info(settings::CellInfo{}), LayoutStatus::Unchanged);
    EntryCache entries;
    entries[1] = layout_entry(1, 100, 100);
    layout.set_cells(entries, {1});
    EXPECT_EQ(layout.advance(), LayoutStatus::WantsMore) << "1 cell placed, 20 wanted";
    // Drops the placed cell and returns to the starting window that an empty waterfall has.
    layout.reset();
    EXPECT_EQ(layout.content_height(), 0u);
    EXPECT_EQ(layout.visible_range(), (std::pair<std::uint64_t, std::uint64_t>{0, 20}));
    // A configuration without "as_grid" and without "cell_info" is a waterfall with the default captions.
    layout.configure(layout_options_of(R"({"zoom_factor":50,"viewport_width":0,"viewport_height":0,"cell_space":-4})"));
    EXPECT_FALSE(layout.as_grid());
    // A viewport of 0 and a negative gap still have to end in one column, not in a wrapped width
    // or a division by 0.
    EXPECT_EQ(layout.core().cols(), 1u);
    EXPECT_EQ(layout.resize(0, 0), LayoutStatus::Unchanged);
    EXPECT_NE(layout.resize(kMax, kMax), LayoutStatus::NotFinished);
}

}  // namespace
}  // namespace vellora::uix::pages
