/*
 * Compares the content frame, the layout value and the stored form with literal expected results.
 * Each test starts from a default Layout and changes a few fields, so the expected numbers rest on
 * the defaults in the struct and must be updated with them. No state passes between tests.
 */
#include "vellora_uix/state/window.h"

#include <gtest/gtest.h>

#include <limits>

#include "libs/codec/json_text.h"

namespace vellora::uix::state {
namespace {

TEST(WindowTest, ContentFrame) {
    struct Case {
        const char* name;
        Layout layout;
        bool inspector;
        bool scrollbar;
        Frame frame;
    };
    // Without the sidebar, x falls to 0 and its 220 stays in the width, giving 805.
    Layout no_sidebar;
    no_sidebar.show_sidebar = false;
    no_sidebar.scrollbar_width = 15;
    Layout narrow;
    narrow.window_width = 300;  // less than sidebar and inspector together
    Layout flat;
    flat.window_height = 40;  // shorter than the navigation bar
    // The boundary case: 52 is not greater than 52, so the height is 0.
    Layout equal;
    equal.window_height = 52;
    // Only the size drops to 0; the position still comes from the panels.
    Layout zero;
    zero.window_width = 0;
    zero.window_height = 0;
    // Here x is clamped but the width is reduced by the full value. Both flags are false in its
    // row, so the sidebar alone brings the width to 0.
    Layout huge;
    huge.sidebar_width = std::numeric_limits<std::uint64_t>::max();
    // Frames are listed as x, y, w, h.
    const std::vector<Case> cases = {
        {"defaults", Layout{}, true, true, {220, 52, 600, 548}},
        {"no sidebar", no_sidebar, true, true, {0, 52, 1050 - 230 - 15, 548}},
        {"inspector not subtracted", Layout{}, false, true, {220, 52, 830, 548}},
        {"width below the panels stops at 0", narrow, true, true, {220, 52, 0, 548}},
        {"window shorter than its bar", flat, true, true, {220, 52, 600, 0}},
        {"window as tall as its bar", equal, true, true, {220, 52, 600, 0}},
        {"nothing at all", zero, true, true, {220, 52, 0, 0}},
        {"a sidebar past the signed range", huge, false, false, {std::numeric_limits<std::int32_t>::max(), 52, 0, 548}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window::content_frame(c.layout, c.inspector, c.scrollbar), c.frame) << c.name;
        // Ties the standalone height to the frame's, so the two cannot drift apart.
        EXPECT_EQ(window::visible_height(c.layout), c.frame.h) << c.name;
    }
}

TEST(WindowTest, LayoutValue) {
    Layout l;
    // Negative positions must keep their sign. They do not move "main", whose x stays 220 because
    // it is measured within the window.
    l.window_x = -1920;
    l.window_y = -10;
    EXPECT_EQ(codec::to_text(window::to_layout_value(l)),
              R"({"cell_zoom_factor":50.0,"filter_bar_height":36,"height":600,"inspector_width":230,)"
              R"("layout_mode":"waterfall","main":{"h":548,"w":600,"x":220,"y":52},"navbar_height":52,)"
              R"("show_filter_bar":false,"show_inspector":true,"show_sidebar":true,"sidebar_width":220,)"
              R"("width":1050,"x":-1920,"y":-10})");
    l.cell_zoom_factor = 1.1f;  // as the float reads, not the double it widens to
    EXPECT_EQ(codec::to_text(*window::to_layout_value(l).find("cell_zoom_factor")), "1.1");
    // JSON has no number for NaN, so null is expected.
    l.cell_zoom_factor = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(window::to_layout_value(l).find("cell_zoom_factor")->is_null());
    // A window reported smaller than its bar gives an empty frame, never a wrapped one.
    l.window_height = 10;
    EXPECT_EQ(codec::to_text(*window::to_layout_value(l).find("main")), R"({"h":0,"w":600,"x":220,"y":52})");
}

TEST(WindowTest, StoredLayout) {
    Layout l;
    l.window_x = -5;
    l.layout_mode = "timeline";
    l.scrollbar_width = 12;
    const std::string text = l.serialize_text();
    // The whole text is compared, which fixes the key names, their sorted order and the trailing
    // ".0" of the zoom factor.
    EXPECT_EQ(text,
              R"({"cell_zoom_factor":50.0,"filter_bar_height":36,"inspector_width":230,"layout_mode":"timeline",)"
              R"("navbar_height":52,"scrollbar_width":12,"show_filter_bar":false,"show_inspector":true,)"
              R"("show_sidebar":true,"sidebar_width":220,"window_height":600,"window_width":1050,"window_x":-5,"window_y":0})");
    // Equality covers every member, but a field lost on the way would come back as its default, so
    // only fields set to something else above really test the round trip.
    EXPECT_EQ(*Layout::deserialize(std::string_view(text)), l);

    Layout only_xy;
    only_xy.window_x = 10;
    only_xy.window_y = 20;
    // The unknown key "other" is ignored, and absent fields take their defaults.
    EXPECT_EQ(*Layout::deserialize(std::string_view(R"({"window_x":10,"window_y":20,"other":1})")), only_xy);
    EXPECT_EQ(*Layout::deserialize(std::string_view("[10,20]")), only_xy);

    struct Bad {
        const char* text;
        // Null means that only the refusal is checked, not its wording.
        const char* message;
    };
    // The last three rows are an array too short to reach window_y, a value that is neither object
    // nor array, and a negative number for an unsigned width.
    for (const auto& b : std::vector<Bad>{
             {R"({"window_x":10})", "missing field `window_y`"},
             {R"({"window_x":1,"window_y":2,"window_x":3})", "duplicate field `window_x`"},
             {"[10]", nullptr},
             {"true", nullptr},
             {R"({"window_x":1,"window_y":2,"window_width":-1})", nullptr},
         }) {
        auto r = Layout::deserialize(std::string_view(b.text));
        // ASSERT rather than EXPECT, so the test ends before error() is called on a successful
        // result.
        ASSERT_FALSE(r.ok()) << b.text;
        if (b.message) {
            EXPECT_EQ(r.error().message(), b.message);
        }
    }
}

}  // namespace
}  // namespace vellora::uix::state
