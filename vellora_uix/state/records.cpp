/*
 * Turns library rows and small engine records into JSON values for the interface, and reads plugin
 * types and stored id lists back from such values. The leaf helpers write ids and optional fields,
 * the record builders use them, and the list builders call the record builders in list order.
 * Members end up sorted by key in one of two ways: they are pushed in key order, or normalize()
 * sorts them afterwards. Conversions that can refuse their input return a Result; JSON text that
 * cannot be read back becomes null instead. The functions share no changing state, so they can be
 * called in any order.
 */
#include "vellora_uix/state/records.h"

#include <cstdint>

#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_id.h"
#include "libs/codec/json_text.h"
#include "vellora_core/records/library_records.h"
#include "vellora_core/records/status.h"
#include "vellora_core/records/wire_kinds.h"

namespace vellora::uix::state {

namespace {
// An absent optional becomes an empty Value, written as null, so the key stays in the record. A
// present but empty string stays "".
codec::Value opt_text(const std::optional<std::string>& s) { return s ? codec::Value(*s) : codec::Value(); }
codec::Value opt_id_text(const std::optional<std::int64_t>& id) { return id ? codec::Value(id_text(*id)) : codec::Value(); }
}  // namespace

// Text keeps every digit of a 64-bit id, where a reader that holds numbers as doubles loses
// exactness above 2^53.
std::string id_text(std::int64_t id) { return std::to_string(id); }
std::string tagged_id_text(std::int64_t id) { return "~n" + std::to_string(id); }

codec::Value sorted_value_of_text(std::string_view json_text) {
    // Text that does not parse gives null, not an error, so a caller cannot tell it from a JSON
    // null.
    auto v = codec::parse_frame(json_text);
    return v.ok() ? std::move(v).value() : codec::Value();
}

codec::Value entry_value(const core::db::Entry& e) {
    namespace wire = core::records::wire;
    codec::Value metadata;
    // Empty metadata text stays null without being parsed, while "{}" gives an empty object.
    if (!e.metadata.json.empty()) metadata = sorted_value_of_text(e.metadata.json);
    codec::Value o = codec::Value::object();
    o.push("id", id_text(e.id));
    o.push("revision", static_cast<std::int64_t>(e.revision));
    o.push("parent_id", id_text(e.parent_id));
    o.push("name", e.name);
    o.push("kind", static_cast<std::int64_t>(e.kind));
    o.push("description", opt_text(e.description));
    o.push("link", opt_text(e.link));
    o.push("tags", opt_text(e.tags));
    // The test is for presence, not for zero: a rating of 0 is written as 0.
    o.push("rating", e.rating ? codec::Value(static_cast<std::int64_t>(*e.rating)) : codec::Value());
    o.push("size", e.size);
    o.push("content_type", e.content_type);
    o.push("content_hash", opt_text(e.content_hash));
    o.push("metadata", std::move(metadata));
    o.push("ranking", id_text(e.ranking));
    o.push("created_at", wire::format_datetime(e.created_at));
    o.push("updated_at", wire::format_datetime(e.updated_at));
    o.push("source_path", opt_text(e.source_path));
    o.push("name_pinyin", opt_text(e.name_pinyin));
    o.push("status", static_cast<std::uint64_t>(e.status.bits));
    o.push("inode", opt_id_text(e.inode));
    o.push("mtime", opt_id_text(e.mtime));
    o.push("is_hidden", static_cast<std::int64_t>(e.is_hidden));
    o.push("is_deleted", e.is_deleted);
    // The members above are pushed in the record's own order. Without this sort "id" would come
    // out before "content_hash".
    o.normalize();
    return o;
}

codec::Value entries_value(const std::vector<core::db::Entry>& entries) {
    codec::Array a;
    a.reserve(entries.size());
    for (const auto& e : entries) a.push_back(entry_value(e));
    return codec::Value(std::move(a));
}

codec::Value tag_value(const core::db::Tag& t) {
    codec::Value o = codec::Value::object();
    o.push("id", tagged_id_text(t.id));
    o.push("revision", static_cast<std::int64_t>(t.revision));
    // A present group id takes the same tagged form as the tag's own id: 9 gives "~n9".
    o.push("group_id", t.group_id ? codec::Value(tagged_id_text(*t.group_id)) : codec::Value());
    o.push("name", t.name);
    o.push("pinyin", t.pinyin);
    o.push("category", t.category);
    o.normalize();
    return o;
}

codec::Value tags_value(const std::vector<core::db::Tag>& tags) {
    codec::Array a;
    a.reserve(tags.size());
    for (const auto& t : tags) a.push_back(tag_value(t));
    return codec::Value(std::move(a));
}

// One writer for tag groups, the core's: ids and ranking as decimal texts.
codec::Value tag_group_value(const core::db::TagGroup& g) {
    // Goes through the core's JSON text and back, so a member added to that writer shows up here
    // too. Null if the text cannot be read back.
    auto v = codec::parse(codec::write(g));
    return v.ok() ? std::move(v).value().normalized() : codec::Value();
}

codec::Value filter_value(const core::query::Filter& f) {
    using core::query::Occur;
    codec::Value o = codec::Value::object();
    // An occurrence other than Must and MustNot falls through to "should". The object has one
    // member, so there is nothing to sort.
    const char* key = f.occur == Occur::Must ? "must" : f.occur == Occur::MustNot ? "must_not" : "should";
    o.push(key, f.text);
    return o;
}

codec::Value filters_value(const std::vector<core::query::Filter>& filters) {
    codec::Array a;
    a.reserve(filters.size());
    for (const auto& f : filters) a.push_back(filter_value(f));
    return codec::Value(std::move(a));
}

codec::Value token_value(const Token& t) {
    codec::Value o = codec::Value::object();
    // "freq" sorts before "word", so no normalize() is needed as long as this order is kept.
    o.push("freq", t.freq);
    o.push("word", t.word);
    return o;
}

codec::Value tokens_value(const std::vector<Token>& tokens) {
    codec::Array a;
    a.reserve(tokens.size());
    for (const auto& t : tokens) a.push_back(token_value(t));
    return codec::Value(std::move(a));
}

Result<codec::Value, codec::Error> app_info_value(const AppInfo& app) {
    auto path_text = [](const std::filesystem::path& p) -> Result<codec::Value, codec::Error> {
        const std::string& s = p.native();
        // A file system path may hold bytes that are not UTF-8, which JSON text cannot carry, so
        // they are refused before a Value is built.
        if (!utf8::is_valid(s)) return err(codec::custom("path contains invalid UTF-8 characters"));
        return codec::Value(s);
    };
    VL_TRY_ASSIGN(codec::Value app_path, path_text(app.app_path));
    // Stays null when the application has no icon.
    codec::Value icon_path;
    if (app.icon_path) {
        VL_TRY_ASSIGN(icon_path, path_text(*app.icon_path));
    }
    codec::Value o = codec::Value::object();
    o.push("app_name", app.app_name);
    o.push("app_path", std::move(app_path));
    o.push("icon_path", std::move(icon_path));
    return o;
}

Result<codec::Value, codec::Error> app_infos_value(const std::vector<AppInfo>& apps) {
    codec::Array a;
    a.reserve(apps.size());
    for (const auto& app : apps) {
        // The first application with a bad path ends the whole call with its error; the values
        // built so far are dropped.
        VL_TRY_ASSIGN(codec::Value v, app_info_value(app));
        a.push_back(std::move(v));
    }
    return codec::Value(std::move(a));
}

namespace {
// The order must match the PluginType enumerators, since positions are cast to the enum and back:
// Importer is 1, and so is "importer".
constexpr std::string_view kPluginTypes[] = {"viewer", "importer"};
}

Result<PluginType, codec::Error> plugin_type_from_value(const codec::Value& v, strict::Source src) {
    std::size_t i = 0;
    // The 2 is the number of names in the table and must grow with it.
    VL_TRY(strict::read_names(v, strict::Where{src}, kPluginTypes, 2, i));
    return static_cast<PluginType>(i);
}

// Indexes the table directly, so t must be one of the declared enumerators.
std::string_view wire_name(PluginType t) { return kPluginTypes[static_cast<std::size_t>(t)]; }

protocol::Route default_route() {
    protocol::Route r;
    r.id = 1;
    r.target = protocol::route_match::FilesAll{std::nullopt};
    r.modal = false;
    return r;
}

codec::Value options_value(const Options& o) {
    codec::Array items;
    for (const auto& item : o.options) {
        codec::Value i = codec::Value::object();
        i.push("label", item.label);
        i.push("value", static_cast<std::uint64_t>(item.value));
        items.push_back(std::move(i));
    }
    // These keys are pushed in byte order and not normalized. A new member has to go in at its
    // sorted place, for example "icon" between "default" and "kind".
    codec::Value out = codec::Value::object();
    out.push("apply_all", o.apply_all);
    out.push("default", static_cast<std::uint64_t>(o.default_value));
    out.push("kind", "entry_name_conflict");
    out.push("message", o.message);
    out.push("options", codec::Value(std::move(items)));
    out.push("title", o.title);
    return out;
}

codec::Value import_progress_value(const core::db::ImportProgress& p) {
    codec::Value o = codec::Value::object();
    o.push("done", p.done);
    // A present total of 0 stays 0; null means that no total is set.
    o.push("total", p.total ? codec::Value(*p.total) : codec::Value());
    return o;
}

codec::Value import_status_value(const core::db::ImportStatus& s) {
    codec::Value o = codec::Value::object();
    o.push("fs", import_progress_value(s.fs));
    o.push("remote", import_progress_value(s.remote));
    return o;
}

// The list ["7","x",-2,1.5] gives 7, -2, 0: the text "x" is skipped, while 1.5 leaves a 0. The
// result can therefore be shorter than the input, and positions need not match.
Result<std::vector<std::int64_t>, codec::Error> read_stored_ids(const codec::Value& v) {
    if (!v.is_array()) return err(codec::custom("Need an array"));
    std::vector<std::int64_t> out;
    for (const auto& e : v.as_array()) {
        if (e.is_string()) {
            auto id = codec::json_id::parse_i64(e.as_string());
            if (id.ok()) out.push_back(*id);
        } else if (e.is_uint()) {
            // Past the signed range it is no id we could have written.
            const bool fits = e.as_uint() <= static_cast<std::uint64_t>(INT64_MAX);
            // The range is checked before the cast, so 9223372036854775808 gives 0 instead of
            // wrapping to a negative id.
            out.push_back(fits ? static_cast<std::int64_t>(e.as_uint()) : 0);
        } else if (e.is_int()) {
            out.push_back(e.as_int());
        } else {
            out.push_back(0);
        }
    }
    return out;
}

}  // namespace vellora::uix::state
