// Small values carried inside protocol payloads: tag and id references,
// browser search results, dragged items, the answer to an action's prompt,
// and the unit enums that only the protocol uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/codec/fwd.h"

namespace vellora::protocol {

// A tag named by its library id or by a new name ("Tag" in error texts).
namespace tag_ref {
struct Name {
    std::string temp_id;
    std::string name;
    friend bool operator==(const Name&, const Name&) = default;
};
VL_CODEC_DECLARE_RECORD(Name);
}  // namespace tag_ref
struct TagRef : std::variant<std::int64_t, tag_ref::Name> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(TagRef);

// A tag by its library id ("real") or by a temporary id given by the client ("temp").
struct Id : std::variant<std::int64_t, std::string> {
    using variant::variant;
    static Id real(std::int64_t id) { return Id(std::in_place_index<0>, id); }
    static Id temp(std::string id) { return Id(std::in_place_index<1>, std::move(id)); }
};
VL_CODEC_DECLARE_UNION(Id);

enum class OptionKind : std::uint8_t { EntryNameConflict };
VL_CODEC_DECLARE_ENUM(OptionKind);

enum class LayoutMode : std::uint8_t { Waterfall, Timeline };
VL_CODEC_DECLARE_ENUM(LayoutMode);

enum class SelectionOp : std::uint8_t { Clear, Toggle, Select, Deselect, Exclusive, SelectRange, SelectAll };
VL_CODEC_DECLARE_ENUM(SelectionOp);

// One search result of a browser site.
struct FeedItem {
    std::string site_id;
    std::string title;
    std::string link;
    std::string src;
    std::optional<std::string> alt;
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    friend bool operator==(const FeedItem&, const FeedItem&) = default;
};
VL_CODEC_DECLARE_RECORD(FeedItem);

// One entry dragged out of the window; the id is kept as the text it came in.
struct DragItem {
    std::string id;
    std::optional<std::string> path;
    friend bool operator==(const DragItem&, const DragItem&) = default;
};
VL_CODEC_DECLARE_RECORD(DragItem);

// The user's answer to a running action's question.
struct ActionOption {
    OptionKind kind = OptionKind::EntryNameConflict;
    std::uint16_t value = 0;
    bool apply_all = false;
    friend bool operator==(const ActionOption&, const ActionOption&) = default;
};
VL_CODEC_DECLARE_RECORD(ActionOption);

}  // namespace vellora::protocol
