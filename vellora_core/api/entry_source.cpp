/*
 * An entry source is mapped here between its JSON form and the struct by one field table, with
 * special readers for tags and dates. The two rvalue methods then adjust a prepared creation
 * request, each changing one member and handing the rest on by move, so calls can be chained.
 */
#include "vellora_core/api/entry_source.h"

#include "libs/codec/codec.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {
namespace {

std::string format_datetime(util::time::DateTime t) { return util::time::to_rfc3339_millis(t); }
using OptDateTimeKind = codec::OptDateTime<util::time::DateTime, &util::time::parse_datetime, &format_datetime>;

// One text, or a list of texts joined with "|": both forms are in use, and
// neither loses what the sender meant. Written as one text.
struct TagsText {
    using type = std::optional<std::string>;
    static codec::Status read(const codec::Value& v, type& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        if (v.is_string()) {
            out = v.as_string();
            return {};
        }
        if (!v.is_array()) return err(codec::invalid_type(v, "a string"));
        // The list ["11","12"] becomes "11|12", and an empty list becomes an empty text, not an
        // absent one. The result reaches `out` only after the loop, so a bad element leaves it
        // unchanged.
        std::string joined;
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!e.is_string()) return err(codec::invalid_type(e, "a string"));
            // A flag is used because `joined` can still be empty after an empty first element:
            // ["","a"] must give "|a".
            if (!first) joined += '|';
            joined += e.as_string();
            first = false;
        }
        out = std::move(joined);
        return {};
    }
    static void write(codec::Writer& w, const type& t) {
        if (t)
            w.string(*t);
        else
            w.null();
    }
    static bool empty(const type& t) { return !t; }
};

}  // namespace

VL_CODEC_ENUM(NameConflictAction, "NameConflictAction", "abort", "rename", "replace");

// The order of the fields is also the order of the array form. Keeping the defaulted is_move last
// is what lets an array of nine elements leave it out.
VL_CODEC_RECORD(EntrySource, "struct EntrySource",
                field<&EntrySource::parent_id, OptId>("parent_id"),
                field<&EntrySource::url>("url"),
                field<&EntrySource::link>("link", optional),
                field<&EntrySource::name>("name", optional),
                field<&EntrySource::description>("description", optional),
                field<&EntrySource::tags, TagsText>("tags", optional),
                field<&EntrySource::rating>("rating", optional),
                field<&EntrySource::creation, OptDateTimeKind>("creation", optional),
                field<&EntrySource::conflict_action>("conflict_action"),
                field<&EntrySource::is_move>("is_move", defaulted));

std::string_view debug_name(NameConflictAction a) {
    switch (a) {
        case NameConflictAction::Abort: return "Abort";
        case NameConflictAction::Rename: return "Rename";
        case NameConflictAction::Replace: return "Replace";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number.
    return "Abort";
}

EntrySource EntrySource::make(std::optional<std::int64_t> parent_id, std::string url) {
    EntrySource s;
    s.parent_id = parent_id;
    s.url = std::move(url);
    return s;
}

// Callable only on an rvalue, since the request is moved out. The pending key stays, so later
// requests can still refer to this one.
CreateEntryArgs CreateEntryArgs::resolve_parent(std::int64_t id) && {
    parent = ParentId{id};
    return std::move(*this);
}

CreateEntryArgs CreateEntryArgs::with_conflict_action(NameConflictAction action) && {
    conflict_action = action;
    return std::move(*this);
}

}  // namespace vellora::core::api
