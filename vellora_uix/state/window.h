// The main window's geometry and the user's layout choices, kept per library
// under "state.layout", shown at "/settings/layout", and the frame in which
// page content is drawn.
//
// The desktop application may report a window smaller than its navigation
// bar or its side panels; every length here is cut at 0 instead of wrapping,
// so such a window gives an empty frame, never a huge one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "libs/codec/value.h"

namespace vellora::uix::state {

struct Layout {
    std::int32_t window_x = 0;
    std::int32_t window_y = 0;
    std::uint64_t window_width = 1050;
    std::uint64_t window_height = 600;
    std::string layout_mode = "waterfall";  // "waterfall" or "timeline"
    float cell_zoom_factor = 50.0f;
    bool show_sidebar = true;
    bool show_inspector = true;
    bool show_filter_bar = false;
    std::uint64_t sidebar_width = 220;
    std::uint64_t inspector_width = 230;
    std::uint64_t navbar_height = 52;
    std::uint64_t filter_bar_height = 36;
    std::uint64_t scrollbar_width = 0;

    // The stored object, 14 keys.
    codec::Value serialize() const;
    std::string serialize_text() const;
    // An object by field names or an array in field order; window_x and
    // window_y are required, the rest fall back to their defaults.
    static Result<Layout, codec::Error> deserialize(std::string_view json_text);
    static Result<Layout, codec::Error> deserialize(const codec::Value& v);

    friend bool operator==(const Layout&, const Layout&) = default;
};
VL_CODEC_DECLARE_RECORD(Layout);

struct Frame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint64_t w = 0;
    std::uint64_t h = 0;

    codec::Value serialize() const;  // {"h":..,"w":..,"x":..,"y":..}
    friend bool operator==(const Frame&, const Frame&) = default;
};

namespace window {

// Where page content goes: right of the sidebar, below the navigation bar.
Frame content_frame(const Layout& layout, bool subtract_inspector, bool subtract_scrollbar);
// window_height - navbar_height, 0 for a window no taller than its bar.
std::uint64_t visible_height(const Layout& layout);
// The 14-key value of "/settings/layout", with "main" the content frame.
codec::Value to_layout_value(const Layout& layout);

}  // namespace window
}  // namespace vellora::uix::state
