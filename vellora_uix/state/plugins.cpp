/*
 * Turns plugin, window and repository JSON into records and writes repositories back. Reading is
 * driven by the field tables: strict::read_record walks a table and calls the reader bound to each
 * entry, so nested values go from repository to plugin map to plugin to window. Text input carries
 * source spans so that errors can name a column, while an already parsed value is read without
 * them. Writing doesn't use the tables, so a new member has to be added to its table, to the text
 * writer and to the generic value builder.
 */
#include "vellora_uix/state/plugins.h"

#include "libs/codec/json_text.h"
#include "vellora_uix/state/strict_record.h"

namespace vellora::uix::state::plugins {

namespace {

using strict::member;
using strict::Source;
using strict::Where;

// The position in this list is the numeric value of the PluginType it stands for, because
// plugins_read_type casts the matched index: "importer" is found at 1 and becomes
// static_cast<PluginType>(1). Reordering either side alone would swap types without an error.
constexpr std::string_view kPluginTypeNames[] = {"viewer", "importer"};

codec::Status plugins_read_type(const codec::Value& v, const Where& w, PluginType& out) {
    std::size_t i = 0;
    VL_TRY(strict::read_names(v, w, kPluginTypeNames, 2, i));
    out = static_cast<PluginType>(i);
    return {};
}

// Table order is also the element order when a window is given as an array: [1,2,false] reads as
// width 1, height 2, modal false.
constexpr strict::Field kWindowFields[] = {
    {"width", true, false, &member<&Window::width, strict::read_u64>},
    {"height", true, false, &member<&Window::height, strict::read_u64>},
    {"modal", true, false, &member<&Window::modal, strict::read_bool>},
};

// Fills a local record and assigns it only after read_record succeeds, so a failure halfway leaves
// the caller's value as it was. The plugin, map and repository readers follow the same pattern.
codec::Status plugins_read_window(const codec::Value& v, const Where& w, Window& out) {
    Window win;
    VL_TRY(strict::read_record("Window", kWindowFields, std::size(kWindowFields), v, w, &win));
    out = win;
    return {};
}

codec::Status plugins_read_opt_window(const codec::Value& v, const Where& w, std::optional<Window>& out) {
    // An explicit null clears the optional; other values must be a complete window, as its three
    // fields are required.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    Window win;
    VL_TRY(plugins_read_window(v, w, win));
    out = win;
    return {};
}

// The order here is the array form's order. Only id has the second flag set: it may be missing as
// a key or from an empty array and then stays "", but null is refused since its reader takes a
// plain string. The optional fields accept null or a missing key, yet an array must still hold a
// null in their place.
constexpr strict::Field kPluginFields[] = {
    {"id", false, true, &member<&Plugin::id, strict::read_text>},
    {"name", true, false, &member<&Plugin::name, strict::read_text>},
    {"description", true, false, &member<&Plugin::description, strict::read_text>},
    {"version", true, false, &member<&Plugin::version, strict::read_text>},
    {"author", true, false, &member<&Plugin::author, strict::read_text>},
    {"icon", false, false, &member<&Plugin::icon, strict::read_opt_text>},
    {"plugin_type", true, false, &member<&Plugin::plugin_type, plugins_read_type>},
    {"associated_file_types", false, false, &member<&Plugin::associated_file_types, strict::read_opt_text_list>},
    {"label", false, false, &member<&Plugin::label, strict::read_opt_text>},
    {"main", false, false, &member<&Plugin::main, strict::read_opt_text>},
    {"window", false, false, &member<&Plugin::window, plugins_read_opt_window>},
    {"minimum_core_version", false, false, &member<&Plugin::minimum_core_version, strict::read_opt_text>},
};

codec::Status plugins_read_plugin(const codec::Value& v, const Where& w, Plugin& out) {
    Plugin p;
    VL_TRY(strict::read_record("Plugin", kPluginFields, std::size(kPluginFields), v, w, &p));
    out = std::move(p);
    return {};
}

codec::Status plugins_read_map(const codec::Value& v, const Where& w, std::unordered_map<std::string, Plugin>& out) {
    // The error is built without a position; in the text path the column gets added on the way
    // out.
    if (!v.is_object()) return err(codec::invalid_type(v, "a map"));
    std::unordered_map<std::string, Plugin> map;
    const auto& members = v.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        // Spans pair with members by index, so kid i must describe member i, repeated keys
        // included. Without a span, or with too few kids, the entry is read with a null one.
        const strict::Span* kid = w.span && i < w.span->kids.size() ? &w.span->kids[i] : nullptr;
        Plugin p;
        VL_TRY(plugins_read_plugin(m.value, w.at(kid), p));
        map.insert_or_assign(m.key, std::move(p));  // a repeated key keeps its last value
    }
    out = std::move(map);
    return {};
}

constexpr strict::Field kRepositoryFields[] = {
    {"plugins", true, false, &member<&Repository::plugins, plugins_read_map>},
    {"association", true, false, &member<&Repository::association, strict::read_text_map>},
};

codec::Status plugins_read_repository(const codec::Value& v, const Where& w, Repository& out) {
    Repository r;
    VL_TRY(strict::read_record("Repository", kRepositoryFields, std::size(kRepositoryFields), v, w, &r));
    out = std::move(r);
    return {};
}

// Shared path for the three text entry points; Read is a template argument, so each instantiation
// calls its record reader directly.
template <class T, auto Read>
Result<T, codec::Error> plugins_from_text(std::string_view text) {
    // Parsing comes first, so broken syntax is reported before missing or mistyped fields:
    // {"name":"N", fails with an EOF error, not with a missing description.
    VL_TRY_ASSIGN(codec::Value v, codec::parse(text));
    // Kept in a named local because Where holds only its address and Read follows that pointer.
    const strict::Span span = strict::scan_spans(text);
    T out;
    VL_TRY(Read(v, Where{Source::text, text, &span}, out));
    return out;
}

void plugins_write_opt_text(codec::Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

// Writes the twelve members in the order of kPluginFields, with null for an empty optional, so
// that the result reads back to an equal record. The path member is left out.
void plugins_write_plugin(codec::Writer& w, const Plugin& p) {
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("name");
    w.string(p.name);
    w.key("description");
    w.string(p.description);
    w.key("version");
    w.string(p.version);
    w.key("author");
    w.string(p.author);
    w.key("icon");
    plugins_write_opt_text(w, p.icon);
    w.key("plugin_type");
    w.string(wire_name(p.plugin_type));
    w.key("associated_file_types");
    if (p.associated_file_types) {
        w.begin_array();
        for (const auto& t : *p.associated_file_types) w.string(t);
        w.end_array();
    } else {
        w.null();
    }
    w.key("label");
    plugins_write_opt_text(w, p.label);
    w.key("main");
    plugins_write_opt_text(w, p.main);
    w.key("window");
    if (p.window) {
        w.begin_object();
        w.key("width");
        w.uinteger(p.window->width);
        w.key("height");
        w.uinteger(p.window->height);
        w.key("modal");
        w.boolean(p.window->modal);
        w.end_object();
    } else {
        w.null();
    }
    w.key("minimum_core_version");
    plugins_write_opt_text(w, p.minimum_core_version);
    w.end_object();
}

codec::Value plugins_opt_text_value(const std::optional<std::string>& s) {
    return s ? codec::Value(*s) : codec::Value(nullptr);
}

}  // namespace

Result<Plugin, codec::Error> read_plugin_text(std::string_view json_text) {
    return plugins_from_text<Plugin, plugins_read_plugin>(json_text);
}

Result<Window, codec::Error> read_window_text(std::string_view json_text) {
    return plugins_from_text<Window, plugins_read_window>(json_text);
}

Result<Repository, codec::Error> read_repository_text(std::string_view json_text) {
    return plugins_from_text<Repository, plugins_read_repository>(json_text);
}

// The field reader expects sorted members with one per key, so a value not yet in that form is
// normalized first. No spans exist here, hence the empty Where and messages without a position.
Result<Repository, codec::Error> read_repository(const codec::Value& v) {
    Repository r;
    if (v.is_normal()) {
        VL_TRY(plugins_read_repository(v, Where{}, r));
    } else {
        VL_TRY(plugins_read_repository(v.normalized(), Where{}, r));
    }
    return r;
}

std::string repository_text(const Repository& r) {
    codec::Writer w;
    w.begin_object();
    w.key("plugins");
    w.begin_object();
    // Entries come out in the hash map's iteration order, which is unspecified, so equal
    // repositories may give different text. The map key and p.id are written independently;
    // neither is derived from the other.
    for (const auto& [key, p] : r.plugins) {
        w.key(key);
        plugins_write_plugin(w, p);
    }
    w.end_object();
    w.key("association");
    w.begin_object();
    for (const auto& [type, id] : r.association) {
        w.key(type);
        w.string(id);
    }
    w.end_object();
    w.end_object();
    return w.take();
}

codec::Value window_value(const std::optional<Window>& w) {
    if (!w) return codec::Value(nullptr);
    // Members are pushed in alphabetical order to give the sorted value the header promises.
    codec::Value v = codec::Value::object();
    v.push("height", codec::Value(w->height));
    v.push("modal", codec::Value(w->modal));
    v.push("width", codec::Value(w->width));
    return v;
}

// Same alphabetical rule as window_value: a new member belongs at its sorted place, not at the
// end.
codec::Value plugin_value(const Plugin& p) {
    codec::Value v = codec::Value::object();
    if (p.associated_file_types) {
        codec::Array types;
        for (const auto& t : *p.associated_file_types) types.emplace_back(t);
        v.push("associated_file_types", codec::Value(std::move(types)));
    } else {
        v.push("associated_file_types", codec::Value(nullptr));
    }
    v.push("author", codec::Value(p.author));
    v.push("description", codec::Value(p.description));
    v.push("icon", plugins_opt_text_value(p.icon));
    v.push("id", codec::Value(p.id));
    v.push("label", plugins_opt_text_value(p.label));
    v.push("main", plugins_opt_text_value(p.main));
    v.push("minimum_core_version", plugins_opt_text_value(p.minimum_core_version));
    v.push("name", codec::Value(p.name));
    v.push("plugin_type", codec::Value(wire_name(p.plugin_type)));
    v.push("version", codec::Value(p.version));
    v.push("window", window_value(p.window));
    return v;
}

}  // namespace vellora::uix::state::plugins
