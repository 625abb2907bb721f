/*
 * Reads, writes and copies the event envelope, in which "ns" selects one of seven inner event
 * types. Reading finds the namespace first, turns its text into a variant index and lets that
 * type's own reader fill the event in place. Writing goes the other way, from the variant's index
 * to the name, and then lets the inner writer add its members to the same object. The order of the
 * names must therefore match the order of `Event`'s alternatives.
 */
#include "vellora_protocol/event.h"

#include <array>

#include "libs/codec/codec.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_MOVE_ONLY_DEFAULT(Event);

namespace {

constexpr std::array<std::string_view, 7> kNamespaces = {"router", "client", "window", "view", "page", "core", "app"};
// The first five are tagged "type" and "data" next to each other.
constexpr std::size_t kAdjacent = 5;
// No namespace is longer than seven bytes, so its lookup word is the whole name.
constexpr auto kNamespaceKeys = [] {
    // Computed at compile time, so matching a namespace while reading is a comparison of two
    // 64-bit words.
    std::array<std::uint64_t, kNamespaces.size()> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = codec::detail::name_key(kNamespaces[i]);
    return k;
}();
// Stops the build if a longer name is added: "window" with six bytes passes, while a name of eight
// bytes would break the comparison by key.
static_assert([] {
    for (auto n : kNamespaces)
        if (n.size() > 7) return false;
    return true;
}());

// `emplace` destroys what `out` held before, so after a failed read `out` holds alternative `I`,
// not its earlier value.
template <std::size_t I>
codec::Status read_inner(const codec::Value& rest, Event& out) {
    using T = std::variant_alternative_t<I, Event::variant>;
    // Read in place: on failure the caller drops the whole event.
    return codec::KindOf<T>::read(rest, out.emplace<I>());
}

// Turns the index found at run time into the template argument `read_inner` needs. Callers pass
// indexes below seven, so the default stands for 6, "app"; a further namespace needs a case of its
// own or it would be read as an `AppEvent`.
codec::Status read_namespace(std::size_t i, const codec::Value& rest, Event& out) {
    switch (i) {
        case 0: return read_inner<0>(rest, out);
        case 1: return read_inner<1>(rest, out);
        case 2: return read_inner<2>(rest, out);
        case 3: return read_inner<3>(rest, out);
        case 4: return read_inner<4>(rest, out);
        case 5: return read_inner<5>(rest, out);
        default: return read_inner<6>(rest, out);
    }
}

}  // namespace

// Needs an event that holds a value, as the index goes into the table unchecked.
std::string_view namespace_of(const Event& e) { return kNamespaces[e.index()]; }

// Visits in two layers, because only the database events inside a `LibraryEvent` need a copy
// function of their own. The explicit return types give each branch the same result type, which
// `std::visit` requires.
Event copy_of(const Event& e) {
    return std::visit(
        [](const auto& v) -> Event {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, core::records::LibraryEvent>) {
                return std::visit(
                    [](const auto& l) -> core::records::LibraryEvent {
                        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, core::records::DbEvent>) {
                            // The records sit behind owning pointers, so the copy is left to the
                            // function that duplicates what they point to.
                            return core::records::copy_of(l);
                        } else {
                            return l;
                        }
                    },
                    static_cast<const core::records::LibraryEvent::variant&>(v));
            } else {
                return v;
            }
        },
        static_cast<const Event::variant&>(e));
}

// Takes an object with "ns" at any place among its members, or an array with the namespace as its
// first element. The namespace has to be known before the inner event can be read, so objects are
// scanned for it first.
codec::Status EventKind::read(const codec::Value& v, Event& out) {
    const codec::Value* ns = nullptr;
    codec::Value rest;
    if (v.is_object()) {
        for (const auto& m : v.as_object()) {
            if (!codec::detail::same_text(m.key, "ns")) continue;
            // The scan goes on after the first "ns" so that a second one is refused rather than
            // ignored.
            if (ns) return err(codec::duplicate_field("ns"));
            ns = &m.value;
        }
        if (!ns) return err(codec::missing_field("ns"));
        if (ns->is_string()) {
            const std::uint64_t k = codec::detail::text_key(ns->as_string());
            // For the first five namespaces the whole object goes to the inner reader, which saves
            // building a copy without "ns". "client" matches at 1 and is read as a `ClientEvent`;
            // "core" matches none of the five and goes on below.
            for (std::size_t i = 0; i < kAdjacent; ++i)
                // These read only their "type" and "data" members: the envelope's own is no bother.
                if (kNamespaceKeys[i] == k) return read_namespace(i, v, out);
        }
        // `rest` gets copies of the other members in their old order. `v` stays as it is, so `ns`
        // still points to a valid value afterwards.
        rest = codec::Value::object();
        for (const auto& m : v.as_object())
            if (m.key != "ns") rest.push(m.key, m.value);
    } else if (v.is_array()) {
        const codec::Array& a = v.as_array();
        if (a.empty()) return err(codec::missing_field("ns"));
        ns = &a[0];
        // The inner reader sees the array without its first element: ["client", x, y] is passed on
        // as [x, y], and ["client"] as an empty array.
        rest = codec::Value(codec::Array(a.begin() + 1, a.end()));
    } else {
        return err(codec::invalid_type(v, "internally tagged enum Event"));
    }
    // The namespace names a variant by its text only, never by a position.
    if (!ns->is_string()) return err(codec::invalid_type(*ns, "variant identifier"));
    // Searches all seven names, since an array has not been through the lookup by key; an index
    // found here reads from `rest`, not from `v`.
    for (std::size_t i = 0; i < kNamespaces.size(); ++i)
        if (kNamespaces[i] == ns->as_string()) return read_namespace(i, rest, out);
    // The error gets the full list of names along with the text that matched none of them.
    return err(codec::unknown_variant(ns->as_string(), kNamespaces.data(), kNamespaces.size()));
}

void EventKind::write(codec::Writer& w, const Event& e) {
    // The inner writer's object continues the envelope's: {"ns":"..",<inner members>}.
    w.begin_object();
    w.key("ns");
    w.string(namespace_of(e));
    // Must come right before the inner write: the inner writer begins an object of its own, and
    // this call makes its members follow "ns" instead of nesting. A `ClientEvent` thus starts with
    // "ns":"client" and goes on with its "type" in the same object.
    w.continue_object();
    std::visit([&w](const auto& x) { codec::KindOf<std::decay_t<decltype(x)>>::write(w, x); },
               static_cast<const Event::variant&>(e));
}

}  // namespace vellora::protocol

namespace vellora::protocol {

// The five unions tagged by "type" and "data" belong to the first five namespaces, and
// `EventKind::read` relies on this when it leaves "ns" in the object it hands them.
VL_CODEC_UNION(RouterEvent, "RouterEvent", adjacently("type", "data"), record("push"), record("replace"),
               unit("remove_current"), unit("backward"), unit("forward"), unit("close_modal"),
               unit("do_close_modal"), unit("refresh"), unit("clear"), unit("connect"), unit("disconnect"))

// The order of the majority of the texts: copy_tags before add_color.
VL_CODEC_UNION(ClientEvent, "ClientEvent", adjacently("type", "data"), unit("connect"), unit("disconnect"),
               record("add_filters"), record("set_filters"), record("del_filters"), unit("clear_filters"),
               record("copy_tags"), record("add_color"))

// The order of the majority of the texts: layout third, after resize.
VL_CODEC_UNION(WindowEvent, "WindowEvent", adjacently("type", "data"), record("init"), record("move"),
               record("resize"), record("layout"), unit("quit"), unit("close"), unit("focus"), unit("blur"))

VL_CODEC_UNION(ViewEvent, "ViewEvent", adjacently("type", "data"), record("scroll"), record("resize"),
               record("zoom"), record("focus_folder"), unit("defocus_folder"),
               unit("try_editing_focused_folder_name"), record("start_editing_folder_name"),
               record("finish_editing_folder_name"), record("expand_folder"), record("expand_folders_recursively"),
               record("set_show_status"), unit("commander_open"), unit("commander_close"),
               unit("commander_toggle"), record("commander_input"), record("commander_execute"))

VL_CODEC_UNION(PageEvent, "PageEvent", adjacently("type", "data"), record("update_layout_mode"),
               record("update_sort_by"), record("update_sort_order"), record("add_filters"), record("set_filters"),
               record("del_filters"), record("del_filter_type"), unit("clear_filters"), record("set_filter_occur"),
               record("toggle_facet"), record("expand_facet"), record("set_tag_group"), unit("load_next"),
               unit("load_prev"), unit("next"), unit("prev"), record("update_selection"), record("drag_entries"),
               record("browser_tab_new"), record("browser_tab_close"), record("browser_tab_activate"),
               unit("browser_tab_activate_next"), unit("browser_tab_activate_prev"), record("browser_tab_load"),
               record("browser_tab_update"), record("browser_tab_update_favicon"), record("browser_tab_focus"),
               record("browser_tab_start_loading"), record("browser_tab_create_group"),
               record("browser_tab_delete_group"), record("browser_tab_update_group"),
               record("browser_tab_set_current_group"), record("browser_tab_sort_groups"),
               record("browser_tab_load_search_result"))

VL_CODEC_UNION(AppEvent, "AppEvent", internally("ns"), record("state_changed"), record("start_drag"))

}  // namespace vellora::protocol
