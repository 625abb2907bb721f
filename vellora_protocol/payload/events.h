// The "data" records of the struct variants of the interface events: view,
// window, client and router events (adjacently tagged, objects only) and the
// application events (internally tagged by an inner "ns"; objects or arrays).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/codec/fwd.h"
#include "vellora_core/query/model.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_protocol/payload/requests.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol {

namespace view {
// The view records are plain values: members start at zero, false or empty, and equality compares
// member by member. Those defaults serve a record built in code; a decoded one takes its required
// fields from the wire or fails.
struct Scroll {
    std::uint64_t page_id = 0;
    std::uint64_t view_id = 0;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
// Pairs with the VL_CODEC_RECORD of the same name and namespace in events.cpp. A member added to
// the struct stays off the wire until it gets a field there too.
VL_CODEC_DECLARE_RECORD(Scroll);
// A view is resized by page and view id; window::Resize is a separate type with the same short
// name, so the namespace matters when either is used.
struct Resize {
    std::uint64_t page_id = 0;
    std::uint64_t view_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
};
VL_CODEC_DECLARE_RECORD(Resize);
struct Zoom {
    std::uint64_t page_id = 0;
    std::uint64_t view_id = 0;
    // Equality on this float is exact, and a NaN factor makes a Zoom unequal even to itself.
    float factor = 0;
    friend bool operator==(const Zoom&, const Zoom&) = default;
};
VL_CODEC_DECLARE_RECORD(Zoom);
struct FocusFolder {
    // Folder ids are signed 64-bit in memory but use the id kind on the wire, unlike the unsigned
    // page and view ids above.
    std::int64_t id = 0;
    friend bool operator==(const FocusFolder&, const FocusFolder&) = default;
};
VL_CODEC_DECLARE_RECORD(FocusFolder);
struct StartEditingFolderName {
    std::int64_t id = 0;
    friend bool operator==(const StartEditingFolderName&, const StartEditingFolderName&) = default;
};
VL_CODEC_DECLARE_RECORD(StartEditingFolderName);
struct FinishEditingFolderName {
    std::int64_t id = 0;
    // Empty when the key is absent or null, which stays distinct from a name that is present but
    // has no characters.
    std::optional<std::string> name;
    friend bool operator==(const FinishEditingFolderName&, const FinishEditingFolderName&) = default;
};
VL_CODEC_DECLARE_RECORD(FinishEditingFolderName);
struct ExpandFolder {
    std::int64_t id = 0;
    bool expand = false;
    friend bool operator==(const ExpandFolder&, const ExpandFolder&) = default;
};
VL_CODEC_DECLARE_RECORD(ExpandFolder);
struct ExpandFoldersRecursively {
    std::int64_t id = 0;
    // Carries the wanted state rather than a toggle, so false asks for the opposite of true and
    // sending the same event twice asks for the same thing.
    bool expand = false;
    friend bool operator==(const ExpandFoldersRecursively&, const ExpandFoldersRecursively&) = default;
};
VL_CODEC_DECLARE_RECORD(ExpandFoldersRecursively);
struct SetShowStatus {
    bool show = false;
    friend bool operator==(const SetShowStatus&, const SetShowStatus&) = default;
};
VL_CODEC_DECLARE_RECORD(SetShowStatus);
struct CommanderInput {
    std::string text;
    friend bool operator==(const CommanderInput&, const CommanderInput&) = default;
};
VL_CODEC_DECLARE_RECORD(CommanderInput);
struct CommanderExecute {
    // Itself a tagged value, so its tag and data sit one level down, as in
    // {"command":{"type":"open_url","url":"u"}}.
    CommanderCommand command;
    friend bool operator==(const CommanderExecute&, const CommanderExecute&) = default;
};
VL_CODEC_DECLARE_RECORD(CommanderExecute);
}  // namespace view

namespace window {
// Has no sidebar or inspector width. A sidebar_width sent with it is skipped on reading and is
// gone from the written form.
struct Init {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t navbar_height = 0;
    std::uint64_t filter_bar_height = 0;
    std::uint64_t scrollbar_width = 0;
    friend bool operator==(const Init&, const Init&) = default;
};
VL_CODEC_DECLARE_RECORD(Init);
struct Move {
    // Signed, since a window position may be negative, as in x = -1920.
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
VL_CODEC_DECLARE_RECORD(Move);
struct Resize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // From here on an empty value means the size was not given, which differs from a given size of
    // 0. Code that applies a Resize has to check before it reads the value.
    std::optional<std::uint64_t> navbar_height;
    std::optional<std::uint64_t> filter_bar_height;
    std::optional<std::uint64_t> sidebar_width;
    std::optional<std::uint64_t> inspector_width;
    std::optional<std::uint64_t> scrollbar_width;
    friend bool operator==(const Resize&, const Resize&) = default;
};
VL_CODEC_DECLARE_RECORD(Resize);
struct Layout {
    // The braces give mode a defined value in a default Layout, where a bare enum member would be
    // indeterminate.
    LayoutMode mode{};
    bool show_sidebar = false;
    bool show_inspector = false;
    bool show_filter_bar = false;
    friend bool operator==(const Layout&, const Layout&) = default;
};
VL_CODEC_DECLARE_RECORD(Layout);
}  // namespace window

namespace client {
struct AddFilters {
    // Holds the same type in AddFilters, SetFilters and DelFilters; the struct type alone says
    // whether the filters are to be added, set or deleted.
    core::query::Filters filters;
    friend bool operator==(const AddFilters&, const AddFilters&) = default;
};
VL_CODEC_DECLARE_RECORD(AddFilters);
struct SetFilters {
    core::query::Filters filters;
    friend bool operator==(const SetFilters&, const SetFilters&) = default;
};
VL_CODEC_DECLARE_RECORD(SetFilters);
struct DelFilters {
    core::query::Filters filters;
    friend bool operator==(const DelFilters&, const DelFilters&) = default;
};
VL_CODEC_DECLARE_RECORD(DelFilters);
struct CopyTags {
    std::vector<std::int64_t> tag_ids;
    friend bool operator==(const CopyTags&, const CopyTags&) = default;
};
VL_CODEC_DECLARE_RECORD(CopyTags);
struct AddColor {
    std::string color;
    friend bool operator==(const AddColor&, const AddColor&) = default;
};
VL_CODEC_DECLARE_RECORD(AddColor);
}  // namespace client

namespace router {
struct Push {
    // The whole route travels by value, with its own id, page and modal members.
    Route route;
    friend bool operator==(const Push&, const Push&) = default;
};
VL_CODEC_DECLARE_RECORD(Push);
struct Replace {
    Route route;
    friend bool operator==(const Replace&, const Replace&) = default;
};
VL_CODEC_DECLARE_RECORD(Replace);
}  // namespace router

namespace app_event {
struct StateChanged {
    std::string path;
    // Required on the wire although it has a default here: a message without status fails with
    // "missing field `status`".
    core::records::LibraryStatus status{};
    std::string file_server_endpoint;
    // The one member of StateChanged that may be left out; it is then empty and is written as
    // null.
    std::optional<core::records::Auth> auth;
    friend bool operator==(const StateChanged&, const StateChanged&) = default;
};
VL_CODEC_DECLARE_RECORD(StateChanged);
// A separate type from command::StartDrag, with its own error name, AppEvent::StartDrag.
struct StartDrag {
    std::vector<DragItem> items;
    std::string image;
    friend bool operator==(const StartDrag&, const StartDrag&) = default;
};
VL_CODEC_DECLARE_RECORD(StartDrag);
}  // namespace app_event

}  // namespace vellora::protocol
