/*
 * Converts filter types, occurs and filters between the core's C++ values and their wire form. Two
 * name tables tie an enum value to its wire name by position. Filter reads through a local tagged
 * union and turns its index into an occur; Filters uses the enum reader for keys and Filter for
 * the list items.
 */
#include "vellora_protocol/payload/kinds.h"

namespace vellora::protocol::kinds {

namespace impl {
// The table is a function-local static, so the returned reference stays valid after the call.
#define VL_ENUM_DESC_(fn, name, ...)                                                     \
    const codec::EnumDesc& fn() {                                                        \
        static constexpr std::string_view names[] = {__VA_ARGS__};                       \
        static constexpr codec::EnumDesc desc{name, names, sizeof(names) / sizeof(names[0])}; \
        return desc;                                                                     \
    }
// Position is the enum value: "tag" stands at index 2, so it reads as FilterType 2. The order must
// match the core's enum.
VL_ENUM_DESC_(filter_type_desc, "FilterType", "filename", "keyword", "tag", "color", "file_type", "shape", "folder",
              "rating")
VL_ENUM_DESC_(occur_desc, "Occur", "should", "must", "must_not")
#undef VL_ENUM_DESC_
}  // namespace impl

namespace {
// The wire form of a filter: an externally tagged enum whose every variant
// carries the filter's text.
struct FilterWire : std::variant<std::string, std::string, std::string> {
    using variant::variant;
};
// The three alternatives are all strings and differ only by index, so their order must be that of
// Occur.
VL_CODEC_UNION(FilterWire, "Filter", externally(), newtype<Text>("should", "Should"),
               newtype<Text>("must", "Must"), newtype<Text>("must_not", "MustNot"))
}  // namespace

// {"must": "cat"} selects alternative 1, which gives occur 1 and text "cat".
codec::Status Filter::read(const codec::Value& v, type& out) {
    FilterWire wire;
    VL_TRY(codec::Described<FilterWire>::read(v, wire));
    out.occur = static_cast<core::query::Occur>(wire.index());
    auto& alt = static_cast<std::variant<std::string, std::string, std::string>&>(wire);
    out.text = std::visit([](std::string& s) { return std::move(s); }, alt);
    return {};
}

void Filter::write(codec::Writer& w, const type& f) {
    w.begin_object();
    w.key(impl::occur_desc().names[static_cast<std::size_t>(f.occur)]);
    w.string(f.text);
    w.end_object();
}

codec::Status Filters::read(const codec::Value& v, type& out) {
    if (!v.is_object()) return err(codec::invalid_type(v, "a map"));
    // Cleared after the type check, so a value that is not an object leaves the caller's filters
    // as they were.
    out = type{};
    for (const auto& m : v.as_object()) {
        core::query::FilterType kind{};
        VL_TRY(FilterType::read(codec::Value(m.key), kind));
        std::vector<core::query::Filter> list;
        VL_TRY(codec::List<Filter>::read(m.value, list));
        out.insert(kind, std::move(list));  // a later list replaces an earlier one
    }
    return {};
}

void Filters::write(codec::Writer& w, const type& f) {
    w.begin_object();
    for (const auto& [kind, list] : f.map()) {
        w.key(impl::filter_type_desc().names[static_cast<std::size_t>(kind)]);
        codec::List<Filter>::write(w, list);
    }
    w.end_object();
}

}  // namespace vellora::protocol::kinds
