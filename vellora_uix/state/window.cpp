/*
 * Reads and writes the stored layout through one field table and works out from it the frame for
 * page content. content_frame takes the side panels off the width with minus and gets its height
 * from visible_height; to_layout_value then nests that frame under "main" beside the raw settings.
 * The functions keep no state, so each result depends on its arguments alone.
 */
#include "vellora_uix/state/window.h"

#include "libs/codec/codec.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::state {

// The order matters as well as the names: an array is read by position, so moving an entry changes
// what stored arrays mean. Entries without defaulted must be present in the input.
VL_CODEC_RECORD(Layout, "struct Layout",
                field<&Layout::window_x>("window_x"),
                field<&Layout::window_y>("window_y"),
                field<&Layout::window_width>("window_width", defaulted),
                field<&Layout::window_height>("window_height", defaulted),
                field<&Layout::layout_mode>("layout_mode", defaulted),
                field<&Layout::cell_zoom_factor>("cell_zoom_factor", defaulted),
                field<&Layout::show_sidebar>("show_sidebar", defaulted),
                field<&Layout::show_inspector>("show_inspector", defaulted),
                field<&Layout::show_filter_bar>("show_filter_bar", defaulted),
                field<&Layout::sidebar_width>("sidebar_width", defaulted),
                field<&Layout::inspector_width>("inspector_width", defaulted),
                field<&Layout::navbar_height>("navbar_height", defaulted),
                field<&Layout::filter_bar_height>("filter_bar_height", defaulted),
                field<&Layout::scrollbar_width>("scrollbar_width", defaulted))

namespace {
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The float as its shortest text reads, not as the double it widens to.
codec::Value float_value(float f) {
    // Going through text keeps 1.1f as 1.1; a direct widening would give about 1.10000002.
    codec::Writer w;
    w.floating32(f);
    return sorted_value_of_text(w.str());
}
}  // namespace

codec::Value Layout::serialize() const { return sorted_value_of_text(codec::write(*this)); }
std::string Layout::serialize_text() const { return codec::to_text(serialize()); }

Result<Layout, codec::Error> Layout::deserialize(std::string_view json_text) {
    // Read from the text itself so that a field given twice is refused.
    return codec::read_text<Layout>(json_text);
}

Result<Layout, codec::Error> Layout::deserialize(const codec::Value& v) { return codec::read<Layout>(v); }

// Keys are pushed in alphabetical order because there is no normalize call here; a new key belongs
// in its sorted place.
codec::Value Frame::serialize() const {
    codec::Value o = codec::Value::object();
    o.push("h", h);
    o.push("w", w);
    o.push("x", static_cast<std::int64_t>(x));
    o.push("y", static_cast<std::int64_t>(y));
    return o;
}

namespace window {

Frame content_frame(const Layout& l, bool subtract_inspector, bool subtract_scrollbar) {
    Frame f;
    // A sidebar wider than the signed range cannot be a real window.
    f.x = l.show_sidebar ? static_cast<std::int32_t>(std::min<std::uint64_t>(l.sidebar_width, INT32_MAX)) : 0;
    // Clamped before the cast, since a larger value would not fit the signed coordinate.
    f.y = static_cast<std::int32_t>(std::min<std::uint64_t>(l.navbar_height, INT32_MAX));
    // With the defaults, 1050 - 220 - 230 - 0 leaves 600. Each step stops at 0, so the order of
    // the subtractions does not affect the result.
    std::uint64_t w = l.window_width;
    if (l.show_sidebar) w = minus(w, l.sidebar_width);
    // A hidden inspector takes no width, even when the caller asks for it to be subtracted.
    if (subtract_inspector && l.show_inspector) w = minus(w, l.inspector_width);
    if (subtract_scrollbar) w = minus(w, l.scrollbar_width);
    f.w = w;
    f.h = visible_height(l);
    return f;
}

std::uint64_t visible_height(const Layout& l) { return minus(l.window_height, l.navbar_height); }

// These keys differ from the stored ones ("x", not "window_x"), so deserialize does not accept
// this object. scrollbar_width has no key here and shows only through the width in "main".
codec::Value to_layout_value(const Layout& l) {
    codec::Value o = codec::Value::object();
    o.push("x", static_cast<std::int64_t>(l.window_x));
    o.push("y", static_cast<std::int64_t>(l.window_y));
    o.push("width", l.window_width);
    o.push("height", l.window_height);
    o.push("navbar_height", l.navbar_height);
    o.push("filter_bar_height", l.filter_bar_height);
    o.push("sidebar_width", l.sidebar_width);
    o.push("inspector_width", l.inspector_width);
    o.push("layout_mode", l.layout_mode);
    o.push("cell_zoom_factor", float_value(l.cell_zoom_factor));
    o.push("show_sidebar", l.show_sidebar);
    o.push("show_inspector", l.show_inspector);
    o.push("show_filter_bar", l.show_filter_bar);
    o.push("main", content_frame(l, true, true).serialize());
    // Sorts the keys, which were pushed in reading order, so it must follow the last push.
    o.normalize();
    return o;
}

}  // namespace window
}  // namespace vellora::uix::state
