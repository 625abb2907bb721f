/*
 * Turns the cached state of an open library into the values the interface reads, and keeps the
 * caches those values come from. The tag cache and the count on the Tags shortcut change together,
 * so tags go in and out through the upsert and remove methods and not by writing the map. Records
 * with a codec of their own are written as text and read back as sorted values, while other
 * objects are built member by member. Nothing here takes a lock.
 */
#include "vellora_uix/state/app_state.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "vellora_uix/state/preferences_state.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::state {

namespace {
constexpr std::string_view kAppStateTarget = "vellora_uix::app::app_state";

// A path the interface can show, or null when it is not valid Unicode.
codec::Value path_value(const std::filesystem::path& p) {
    const std::string& s = p.native();
    return utf8::is_valid(s) ? codec::Value(s) : codec::Value();
}

// Takes the count from the size of the cache instead of adding or subtracting one, so replacing a
// tag or removing an unknown id leaves it right. Without a Tags shortcut nothing happens.
void set_tags_count(AppState& app) {
    for (auto& s : app.sidebar.shortcuts)
        if (s.id == kTagsShortcut) s.count = app.tags.size();
}
}  // namespace

std::string_view status_text(core::config::LibraryStatus s) { return core::config::wire_name(s); }

codec::Value hosts_value(const core::config::Hosts& hosts) { return sorted_value_of_text(codec::write(hosts)); }
codec::Value updates_value(const core::records::Updates& updates) {
    return sorted_value_of_text(codec::write(updates));
}

codec::Value AppState::auth_value() const {
    if (!auth) return codec::Value();
    codec::Value o = codec::Value::object();
    o.push("name", auth->account.name);
    o.push("phone", auth->account.phone);
    return o;
}

codec::Value AppState::settings_value() const {
    codec::Value library = codec::Value::object();
    library.push("path", path_value(settings.library_path));
    library.push("status", std::string(status_text(status)));

    codec::Value o = codec::Value::object();
    o.push("client_version", client_version);
    o.push("auth", auth_value());
    o.push("local_mode", settings.local_mode);
    o.push("dev_mode", settings.dev_mode);
    o.push("log_path", path_value(settings.log_path));
    o.push("file_server", file_server);
    o.push("library", std::move(library));
    o.push("hosts", hosts_value(hosts));
    o.push("preferences", preferences_value(settings.preferences));
    o.push("layout", window::to_layout_value(kv_state.layout()));
    o.normalize();
    return o;
}

bool AppState::save_settings(bool force, bool quiet) {
    auto r = settings::save(settings, force);
    if (!r.ok() && !quiet) log::error(kAppStateTarget, "Failed to save settings", {{"error", r.error().message()}});
    return r.ok();
}

std::optional<codec::Value> AppState::entry_value(std::int64_t id) const {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return sorted_value_of_text(codec::write(it->second));
}

void AppState::upsert_tag(core::db::Tag tag) {
    // Copied before the move, so that the key does not hang on a moved-from tag.
    const auto id = tag.id;
    tags.insert_or_assign(id, std::move(tag));
    set_tags_count(*this);
}

void AppState::remove_tag(std::int64_t id) {
    tags.erase(id);
    set_tags_count(*this);
}

void AppState::upsert_tag_group(core::db::TagGroup group) {
    const auto id = group.id;
    tag_groups.insert_or_assign(id, std::move(group));
}

codec::Value AppState::tags_value() const {
    codec::Value o = codec::Value::object();
    // The map walks ids as numbers, 2 before 10, while as text "~n10" comes before "~n2";
    // normalize therefore runs after the last push.
    for (const auto& [id, tag] : tags) o.push(tagged_id_text(id), tag_value(tag));
    o.normalize();
    return o;
}

codec::Value AppState::tag_groups_value() const {
    // Pointers are sorted so that no group is copied; they stay good because the cache is not
    // changed here. Rankings 3, 1, 3 for the ids 1, 2, 3 give the order 2, 1, 3.
    std::vector<const core::db::TagGroup*> groups;
    groups.reserve(tag_groups.size());
    for (const auto& [id, g] : tag_groups) groups.push_back(&g);
    // Equal rankings keep the id order of the cache.
    std::stable_sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->ranking < b->ranking; });
    codec::Array a;
    a.reserve(groups.size());
    for (const auto* g : groups) a.push_back(tag_group_value(*g));
    return codec::Value(std::move(a));
}

codec::Value AppState::connection_state_value() const {
    return codec::Value(std::string(core::records::to_text(connection_state)));
}

codec::Value AppState::sync_state_value() const { return sorted_value_of_text(codec::write(sync_state)); }

}  // namespace vellora::uix::state
