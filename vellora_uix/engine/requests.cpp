// Requests: those answered from the engine's memory on the engine thread, the
// library switch and logout, and the hand-off of the rest to the pool, whose
// tasks reply on the outbound channel themselves.
#include <map>

#include "base/log.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "libs/settings/app_dirs.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/engine/sessions.h"
#include "vellora_uix/state/records.h"
#include "vellora_uix/state/reply_text.h"


namespace vellora::uix {

namespace fs = std::filesystem;
using core::library::Library;
namespace rq = protocol::request;

namespace {
constexpr std::string_view kRequestsTarget = "vellora_uix::app::application";
// The reply of a request whose library could not be opened again after a failed switch.
constexpr std::string_view kNoLibrary = "资源库未打开";

// Writes the error's log text under the shared target. It sends nothing to the client, so a caller
// still has to post its own reply afterwards.
void log_failure(std::string_view message, const core::Error& e) {
    log::error(kRequestsTarget, message, {{"error", e.log_debug()}});
}

// Names a request for the log by its position in the variant, so the table has to keep the exact
// order of the alternatives in protocol::Request. Inserting a type in the middle without its name
// here mislabels every later one, and an index past the 32 names reads outside the array. Only the
// name is returned: the grant of a login or the data of an upload does not reach the log this way.
std::string request_debug(const protocol::Request& r) {
    static constexpr const char* names[] = {
        "Login",          "Logout",        "CheckForUpdates",   "GetSessions",     "GetSettings",
        "GetLibraryStatus", "GetLibrarySize", "GetEntryPath",    "GetAssocApps",    "CreateEntry",
        "CreateFolder",   "GetSelectedEntries", "Tokenize",      "GetSelectedTags", "GetTags",
        "GetTagGroups",   "CreateTag",     "CreateTagGroup",    "ValidateLibrary", "SwitchLibrary",
        "RemoveSession",  "FinishSetup",   "GetPlugins",        "InstallPlugin",   "UninstallPlugin",
        "UpgradePlugin",  "GetBrowserSiteScript", "DumpState",  "Ping",            "GetCoreVersion",
        "GetAllFolders",  "UploadFile"};
    return names[r.index()];
}

// The members of an initializer list are const, so each value is copied into the object, not
// moved. normalize() runs once, after the last push.
codec::Value obj(std::initializer_list<std::pair<const char*, codec::Value>> members) {
    codec::Value v = codec::Value::object();
    for (auto& [k, val] : members) v.push(k, val);
    v.normalize();
    return v;
}

// Ids and the ranking travel as text, the two counts as unsigned numbers. A negative count is
// raised to 0 before the cast: -1 would otherwise turn into 18446744073709551615. A missing pinyin
// name or description is pushed as a default Value instead of being skipped.
codec::Value folder_summary(const core::records::UiFolder& f) {
    return obj({{"id", state::id_text(f.id)},
                {"parent_id", state::id_text(f.parent_id)},
                {"name", f.name},
                {"name_pinyin", f.name_pinyin ? codec::Value(*f.name_pinyin) : codec::Value()},
                {"description", f.description ? codec::Value(*f.description) : codec::Value()},
                {"only_online", f.only_online},
                {"file_count", static_cast<std::uint64_t>(std::max<std::int64_t>(f.file_count, 0))},
                {"folder_count", static_cast<std::uint64_t>(std::max<std::int64_t>(f.folder_count, 0))},
                {"ranking", state::id_text(f.ranking)}});
}

// ---- pool tasks: each owns its inputs and posts exactly one reply

// The writer batches writes; reads on other connections see a tag made by an
// earlier request only once its batch is committed.
void see_earlier_writes(const Library& lib) { lib.commit_writes(); }

// Creates a folder under the asked parent, or under folder 1 when the request names none. With no
// name given it first asks the library for an available one based on the untitled name; if that
// look-up fails, the plain untitled name is tried, and create_folder has the last word on whether
// it is taken.
void create_folder_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq,
                        std::optional<std::string> name, std::optional<std::int64_t> parent_id) {
    const std::int64_t parent = parent_id.value_or(1);
    std::string folder_name;
    if (name) {
        folder_name = std::move(*name);
    } else {
        auto free = lib.get_available_name(parent, std::string(reply_text::kUntitledFolder));
        folder_name = free.ok() ? std::move(free).value() : std::string(reply_text::kUntitledFolder);
    }
    auto created = lib.create_folder(parent, folder_name);
    if (created.ok()) return reply_on(out, seq, ok(state::entry_value(*created)));
    log_failure("failed to create folder", created.error());
    // A taken name gets a message built from the folder name actually tried, which may be the
    // generated one; other failures carry the error's debug text.
    if (created.error().kind() == core::ErrorKind::FolderAlreadyExists) {
        return reply_on(out, seq, error_reply(reply_text::folder_exists(folder_name)));
    }
    reply_on(out, seq, error_reply(created.error().debug()));
}

// Turns the sources into creation steps, then runs the steps in order. A failure to prepare them
// ends the request with an error, but a failure of one step only puts an object with "error" in
// its place in the result: with three steps and a bad second one, the reply is still ok and holds
// entry, error, entry.
void create_entry_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq,
                       std::vector<core::api::EntrySource> sources) {
    auto prepared = lib.create_entry_from_path(std::move(sources));
    if (!prepared.ok()) {
        log_failure("failed to collect entry source", prepared.error());
        return reply_on(out, seq, error_reply(prepared.error().debug()));
    }
    codec::Value results = codec::Value::array();
    std::map<std::uint64_t, std::int64_t> made;  // pending folder key -> new id
    for (auto& args : *prepared) {
        // A step may name its parent by the key of a folder that an earlier step was to create.
        // Say key 7 was created as id 42: made[7] is 42, and a later step with pending parent 7 is
        // resolved to 42 before it runs. This works only if the folder comes before its children.
        // When the folder failed, its key is not in the map and the child is passed on with its
        // parent still pending.
        if (auto* p = std::get_if<core::api::ParentPending>(&args.parent)) {
            auto it = made.find(p->key);
            if (it != made.end()) args = std::move(args).resolve_parent(it->second);
        }
        // Read before the next line moves args away; it is needed afterwards to file the new id
        // under this key.
        auto key = args.get_pending_key();
        auto created = lib.create_entry_from_source(std::move(args));
        if (created.ok()) {
            if (key) made[*key] = created->id;
            results.as_array().push_back(state::entry_value(*created));
        } else {
            results.as_array().push_back(obj({{"error", created.error().debug()}}));
        }
    }
    reply_on(out, seq, ok(std::move(results)));
}

// The task owns the request, so its strings and file data are moved on to the library. A failure
// is not logged here; the reply text comes from library_failure.
void upload_file_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq, rq::UploadFile f) {
    auto created = lib.create_entry_from_data(f.parent_id, std::move(f.file_name), std::move(f.url), std::move(f.link),
                                             std::move(f.description), std::move(f.file_data), std::move(f.thumb_data));
    if (created.ok()) return reply_on(out, seq, ok(state::entry_value(*created)));
    reply_on(out, seq, error_reply(reply_text::library_failure(created.error())));
}

// Finds the tags with this name, or makes one without a group when there are none, so an ok reply
// holds at least one tag. The look-up can return several, and then all of them are sent.
void get_tags_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq, std::string name) {
    see_earlier_writes(lib);
    auto found = lib.find_tags_by_name(name);
    if (!found.ok()) {
        log_failure("failed to get tags", found.error());
        return reply_on(out, seq, error_reply(std::string(reply_text::kDatabaseError)));
    }
    if (!found->empty()) return reply_on(out, seq, ok(state::tags_value(*found)));
    auto created = lib.create_tag(name, std::nullopt);
    if (!created.ok()) {
        // Another ask (or a tagging) made the tag since the look-up: that one is the answer.
        see_earlier_writes(lib);
        auto made = lib.find_tags_by_name(name);
        // If this second look-up fails or finds nothing, the error reported is the one from
        // create_tag, not the one from the look-up.
        if (made.ok() && !made->empty()) return reply_on(out, seq, ok(state::tags_value(*made)));
        log_failure("failed to create tags", created.error());
        // A refused name is the user's to fix, not a database failure.
        if (created.error().kind() == core::ErrorKind::InvalidName) {
            return reply_on(out, seq, error_reply(created.error().debug()));
        }
        return reply_on(out, seq, error_reply(std::string(reply_text::kDatabaseError)));
    }
    reply_on(out, seq, ok(state::tags_value({*created})));
}

// A tag counts as existing only when both name and group match, and two absent groups count as
// equal. With a tag "red" in group 5, asking for "red" in group 5 answers "already exists" with
// that tag, while asking for it without a group goes on to create_tag. Both outcomes are ok
// replies, told apart by "message".
void create_tag_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq, std::string name,
                     std::optional<std::int64_t> group_id) {
    see_earlier_writes(lib);
    auto found = lib.find_tags_by_name(name);
    if (!found.ok()) {
        log_failure("failed to load tags", found.error());
        return reply_on(out, seq, error_reply(found.error().debug()));
    }
    for (const auto& t : *found) {
        if (t.group_id == group_id) {
            return reply_on(out, seq, ok(obj({{"message", "already exists"}, {"tag", state::tag_value(t)}})));
        }
    }
    auto created = lib.create_tag(name, group_id);
    if (!created.ok()) {
        // Another ask made the tag since the look-up: answered as a name taken.
        see_earlier_writes(lib);
        // The group is compared again, so a tag of the same name in another group does not hide
        // the creation error.
        if (auto made = lib.find_tags_by_name(name); made.ok()) {
            for (const auto& t : *made) {
                if (t.group_id == group_id)
                    return reply_on(out, seq, ok(obj({{"message", "already exists"}, {"tag", state::tag_value(t)}})));
            }
        }
        log_failure("failed to create tag", created.error());
        return reply_on(out, seq, error_reply(created.error().debug()));
    }
    reply_on(out, seq, ok(obj({{"message", "created"}, {"tag", state::tag_value(*created)}})));
}

// Groups are matched by name alone. When one exists, the stored group comes back unchanged and the
// requested color is dropped.
void create_tag_group_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq, std::string name,
                           std::optional<std::string> color) {
    see_earlier_writes(lib);
    auto found = lib.find_tag_group(name);
    if (!found.ok()) {
        log_failure("failed to load tag group", found.error());
        return reply_on(out, seq, error_reply(found.error().debug()));
    }
    if (*found) {
        return reply_on(out, seq,
                        ok(obj({{"group", state::tag_group_value(**found)}, {"message", "already exists"}})));
    }
    auto created = lib.create_tag_group(name, std::move(color));
    if (!created.ok()) {
        // Another ask made the group since the look-up: answered as a name taken.
        see_earlier_writes(lib);
        // Tested on two levels: the look-up must have succeeded and must have found a group.
        // Otherwise the error of create_tag_group is the one reported.
        if (auto made = lib.find_tag_group(name); made.ok() && *made)
            return reply_on(out, seq,
                            ok(obj({{"group", state::tag_group_value(**made)}, {"message", "already exists"}})));
        log_failure("failed to create tag group", created.error());
        return reply_on(out, seq, error_reply(created.error().debug()));
    }
    reply_on(out, seq, ok(obj({{"group", state::tag_group_value(*created)}, {"message", "created"}})));
}

// Both sizes are sent as decimal text, so a client that holds numbers as doubles keeps every
// digit. One failed measurement fails the whole reply; no half-filled object is sent.
void library_size_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq) {
    auto size = lib.library_size();
    if (!size.ok()) {
        log_failure("failed to get library size", size.error());
        return reply_on(out, seq, error_reply(size.error().debug()));
    }
    auto cache = lib.cache_size();
    if (!cache.ok()) {
        log_failure("failed to get cache size", cache.error());
        return reply_on(out, seq, error_reply(cache.error().debug()));
    }
    reply_on(out, seq,
             ok(obj({{"cache_size", std::to_string(*cache)}, {"library_size", std::to_string(*size)}})));
}

// Success has nothing to return, so the reply carries a default Value.
void finish_setup_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq) {
    auto done = lib.mark_import_finished();
    if (done.ok()) return reply_on(out, seq, ok(codec::Value()));
    log_failure("failed to finish setup", done.error());
    reply_on(out, seq, error_reply(done.error().debug()));
}

void check_for_updates_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq) {
    // Asked for: every newer release, whatever the user chose to skip.
    auto updates = lib.check_for_updates(true, std::nullopt);
    // The cause of a failed check is neither logged here nor sent; the client gets one fixed text.
    if (!updates.ok()) return reply_on(out, seq, error_reply(std::string(reply_text::kVersionRequestFailed)));
    reply_on(out, seq, ok(state::updates_value(*updates)));
}

// An entry without a path is not an error: the reply is ok with a default Value, so the client has
// to test the value and not only the status.
void entry_path_task(const Library& lib, const Sender<Message>& out, std::uint64_t seq, std::int64_t id) {
    auto p = lib.entry_path(id);
    reply_on(out, seq, ok(p ? codec::Value(*p) : codec::Value()));
}

// Three cases lead to the default Value: the entry has no path, no lookup is plugged in, or the
// lookup could not list the programs. An empty list means something else: the lookup ran and gave
// no program that could be sent.
void assoc_apps_task(const Library& lib, const AssocApps& lookup, const Sender<Message>& out, std::uint64_t seq,
                     std::int64_t id) {
    auto p = lib.entry_path(id);
    std::optional<std::vector<state::AppInfo>> apps;
    if (p && lookup) apps = lookup(*p);
    if (!apps) return reply_on(out, seq, ok(codec::Value()));
    // A program whose path is not UTF-8 cannot travel as text: it is left out.
    codec::Value list = codec::Value::array();
    for (const auto& a : *apps) {
        auto v = state::app_info_value(a);
        if (v.ok()) list.as_array().push_back(std::move(v).value());
    }
    reply_on(out, seq, ok(std::move(list)));
}

// Works on the sessions and the login handed to it by value from the engine thread, and needs no
// open library. Without a login there is no user id to validate the path with, so the request ends
// before the folder is looked at.
void validate_library_task(const Sessions& sessions, std::optional<core::records::Auth> login,
                           const Sender<Message>& out, std::uint64_t seq, std::string path) {
    if (!login) return reply_on(out, seq, error_reply(std::string(reply_text::kLoginFirst)));
    auto valid = sessions.validate_library_path(login->account.user_id, path);
    if (!valid.ok()) return reply_on(out, seq, error_reply(valid.error().to_user_message()));
    reply_on(out, seq, ok(codec::Value()));
}

}  // namespace

// dispatch_request answers the request, hands it to the pool or a service, or clears handled; only
// in the last case is the current page asked. When there is no navigation, or no page takes the
// request, the client gets a null reply, so it is not left waiting for this seq.
void Application::handle_request(std::uint64_t seq, protocol::Request request) {
    log::Span span("handle_request");
    log::debug(kRequestsTarget, "handle_request", {{"id", seq}, {"request", request_debug(request)}});
    bool handled = true;
    dispatch_request(seq, request, handled);
    if (handled) return;
    if (services_.navigation) {
        auto ctx = page_context();
        // The page needs the request as it came in, so a branch that clears handled must not move
        // anything out of it.
        if (services_.navigation->page_request(ctx, seq, request)) return;
    }
    reply_null(seq);
}

// Picks the branch by type at compile time. There is no closing else, so a request type without a
// branch still compiles, leaves handled true and gets no reply: a new type needs a branch here as
// well as a name in request_debug. lib is read once at the top and may be null, which each branch
// using it has to allow for.
void Application::dispatch_request(std::uint64_t seq, protocol::Request& request, bool& handled) {
    const Library* lib = library();
    // Pool work needs a library; after a switch that could not open one, say so.
    auto on_pool = [&](auto task) {
        if (!lib) return reply(seq, error_reply(std::string(kNoLibrary)));
        // The task takes its own copy of the Library, the sender and seq, since this frame is gone
        // and the lib pointer may be out of date by the time a pool thread runs it. The lambda is
        // mutable so that a task can move its captured values out.
        pool_.execute([task = std::move(task), l = *lib, out = outbound_, seq]() mutable {
            // Work for a library whose folder is gone would only re-create it.
            if (auto gone = l.folder_gone()) return reply_on(out, seq, error_reply(*gone));
            task(l, out, seq);
        });
    };
    // The visitor takes the alternatives by mutable reference, so branches can move strings out of
    // the request. The cast at the end gives std::visit the variant base of Request.
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, rq::Ping>) {
                reply(seq, ok("pong"));
            } else if constexpr (std::is_same_v<T, rq::GetSessions>) {
                codec::Value list = codec::Value::array();
                for (auto& s : Sessions{providers().keystore_key, providers().file_system}.list(app_state_.settings.libraries)) list.as_array().push_back(s.serialize());
                reply(seq, ok(std::move(list)));
            } else if constexpr (std::is_same_v<T, rq::GetSettings>) {
                reply(seq, ok(app_state_.settings_value()));
            } else if constexpr (std::is_same_v<T, rq::GetLibraryStatus>) {
                // This is answered at once and not through on_pool, so it has to make the null
                // check itself.
                if (!lib) return reply(seq, error_reply(std::string(kNoLibrary)));
                reply(seq, ok(obj({{"import", state::import_status_value(lib->import_status())},
                                   {"status", std::string(state::status_text(app_state_.status))}})));
            } else if constexpr (std::is_same_v<T, rq::Tokenize>) {
                if (!services_.tokenizer) return reply(seq, error_reply("tokenizer is not available"));
                // Long texts take a while to cut: not on the engine thread.
                pool_.execute([tokenize = services_.tokenizer, text = std::move(r.text), out = outbound_, seq] {
                    reply_on(out, seq, ok(state::tokens_value(tokenize(text))));
                });
            } else if constexpr (std::is_same_v<T, rq::GetTagGroups>) {
                // Marks the group that the given tag belongs to. With tag 9 in group 3, only the
                // row of group 3 has selected true. Without a tag id, with an unknown tag or with
                // a tag in no group, selected stays empty and every row says false.
                std::optional<std::int64_t> selected;
                if (r.tag_id) {
                    auto it = app_state_.tags.find(*r.tag_id);
                    if (it != app_state_.tags.end()) selected = it->second.group_id;
                }
                codec::Value list = codec::Value::array();
                for (const auto& [id, g] : app_state_.tag_groups) {
                    list.as_array().push_back(obj({{"id", state::id_text(id)},
                                                   {"name", g.name},
                                                   {"selected", selected && *selected == id}}));
                }
                reply(seq, ok(std::move(list)));
            } else if constexpr (std::is_same_v<T, rq::RemoveSession>) {
                // No outcome of the removal is looked at: the reply is null whether or not the
                // path was listed.
                settings::remove_library(app_state_.settings, r.path);
                reply_null(seq);
            } else if constexpr (std::is_same_v<T, rq::GetPlugins>) {
                if (!services_.plugins) return reply(seq, error_reply("plugins are not available"));
                reply(seq, ok(services_.plugins->plugins_value(app_state_.plugins, app_state_.client_version)));
            } else if constexpr (std::is_same_v<T, rq::InstallPlugin> || std::is_same_v<T, rq::UninstallPlugin> ||
                                 std::is_same_v<T, rq::UpgradePlugin>) {
                if (!services_.plugins) return reply(seq, error_reply("plugins are not available"));
                auto ctx = page_context();
                // The whole variant is moved on, which can leave r referring to a moved-from
                // value, so nothing may read it after this call. The reply is left to the plugin
                // service, and handled stays true so that the page is not asked as well.
                services_.plugins->plugin_request(ctx, seq, std::move(request));
            } else if constexpr (std::is_same_v<T, rq::DumpState>) {
                reply(seq, ok(state_sync_.snapshot()));
            } else if constexpr (std::is_same_v<T, rq::GetCoreVersion>) {
                reply(seq, ok(obj({{"version", app_state_.client_version}})));
            } else if constexpr (std::is_same_v<T, rq::GetAllFolders>) {
                codec::Value list = codec::Value::array();
                for (const auto& f : app_state_.sidebar.folders) {
                    // Folder 2 is left out; the others keep the order of the sidebar state.
                    if (f.id != 2) list.as_array().push_back(folder_summary(f));
                }
                reply(seq, ok(std::move(list)));
            } else if constexpr (std::is_same_v<T, rq::SwitchLibrary>) {
                // A path the library could not be found at again: one with a
                // NUL (the system reads it only up to there) or one relative to
                // wherever the program happened to start.
                if (r.path.find('\0') != std::string::npos || !fs::path(r.path).is_absolute()) {
                    log::error(kRequestsTarget, "failed to switch library", {{"error", "not an absolute path"}});
                    return reply(seq, error_reply(std::string(reply_text::kSwitchLibraryFailed)));
                }
                // Runs to its end on the engine thread before the reply goes out. On failure the
                // client reads one fixed text, and the cause is only in the log.
                auto done = switch_library(fs::path(r.path), r.move_data);
                if (done.ok()) return reply_null(seq);
                log::error(kRequestsTarget, "failed to switch library", {{"error", done.error().log_debug()}});
                reply(seq, error_reply(std::string(reply_text::kSwitchLibraryFailed)));
            } else if constexpr (std::is_same_v<T, rq::Logout>) {
                // The account is logged out first, while the library it is given is still open.
                if (lib && services_.account) services_.account->logout(*lib);
                // Whether the open library lies in the scratch folder is worked out before
                // anything is closed, since lib must not be used once library_ is reset below.
                const fs::path roaming = settings::roaming_dir();
                // The folder of the library being closed is never deleted under it.
                const bool closing_scratch = lib && path_within(lib->path(), roaming);
                std::optional<settings::Settings> previous;
                // An open scratch library is closed before its folder is reset, and the settings
                // are copied first so that a failed reset can open it again. A library elsewhere
                // stays open during the reset, so a failure there leaves it in place.
                if (closing_scratch) {
                    previous = app_state_.settings;
                    close_library();
                    library_.reset();
                }
                // The flag is keep_contents: the folder of a library that was just closed is moved
                // aside even if it looks empty, while an empty one left from earlier may be
                // deleted.
                auto reset = reset_roaming_library(closing_scratch);
                if (!reset.ok()) {
                    // Takes the closed library up again with its old settings. The result is
                    // ignored because the client is told of the disk failure in either case.
                    if (previous) (void)adopt_library(std::move(*previous));
                    return reply(seq, error_reply(std::string(reply_text::kDiskReadWrite)));
                }
                // The reset has vacated this path by now, so the switch does not meet the old
                // scratch contents.
                auto done = switch_library(roaming);
                if (!done.ok()) {
                    log::error(kRequestsTarget, "failed to switch library", {{"error", done.error().log_debug()}});
                    return reply(seq, error_reply(std::string(reply_text::kCannotSwitchLibrary)));
                }
                reply(seq, ok(obj({{"success", true}})));
            } else if constexpr (std::is_same_v<T, rq::GetSelectedEntries> || std::is_same_v<T, rq::GetSelectedTags> ||
                                 std::is_same_v<T, rq::GetBrowserSiteScript>) {
                // Nothing is taken from r and no reply is sent here: handle_request passes these
                // on to the current page.
                handled = false;
            } else if constexpr (std::is_same_v<T, rq::Login>) {
                if (!services_.account) return reply(seq, error_reply("login is not available"));
                // Login does not test lib; the context carries the library pointer, which may be
                // null.
                auto ctx = page_context();
                services_.account->login(ctx, seq, std::move(r.grant));
            } else if constexpr (std::is_same_v<T, rq::CheckForUpdates>) {
                // on_pool supplies the library, the sender and seq. The lambdas below add only
                // what a task needs from the request, captured by value because r does not outlive
                // this call.
                on_pool([](const Library& l, const Sender<Message>& o, std::uint64_t s) { check_for_updates_task(l, o, s); });
            } else if constexpr (std::is_same_v<T, rq::GetLibrarySize>) {
                on_pool([](const Library& l, const Sender<Message>& o, std::uint64_t s) { library_size_task(l, o, s); });
            } else if constexpr (std::is_same_v<T, rq::FinishSetup>) {
                on_pool([](const Library& l, const Sender<Message>& o, std::uint64_t s) { finish_setup_task(l, o, s); });
            } else if constexpr (std::is_same_v<T, rq::GetEntryPath>) {
                on_pool([id = r.id](const Library& l, const Sender<Message>& o, std::uint64_t s) {
                    entry_path_task(l, o, s, id);
                });
            } else if constexpr (std::is_same_v<T, rq::GetAssocApps>) {
                // An unset lookup is let through on purpose of the task's own test:
                // assoc_apps_task answers it with a default Value, not with an error.
                on_pool([id = r.id, lookup = services_.assoc_apps](const Library& l, const Sender<Message>& o,
                                                                   std::uint64_t s) {
                    assoc_apps_task(l, lookup, o, s, id);
                });
            } else if constexpr (std::is_same_v<T, rq::CreateEntry>) {
                // Without mutable the captured sources would be const, and the std::move in the
                // body would quietly copy them.
                on_pool([sources = std::move(r.sources)](const Library& l, const Sender<Message>& o,
                                                         std::uint64_t s) mutable {
                    create_entry_task(l, o, s, std::move(sources));
                });
            } else if constexpr (std::is_same_v<T, rq::CreateFolder>) {
                on_pool([name = std::move(r.name), parent = r.parent_id](const Library& l, const Sender<Message>& o,
                                                                         std::uint64_t s) mutable {
                    create_folder_task(l, o, s, std::move(name), parent);
                });
            } else if constexpr (std::is_same_v<T, rq::GetTags>) {
                on_pool([name = std::move(r.tag_name)](const Library& l, const Sender<Message>& o,
                                                       std::uint64_t s) mutable { get_tags_task(l, o, s, std::move(name)); });
            } else if constexpr (std::is_same_v<T, rq::CreateTag>) {
                on_pool([name = std::move(r.name), group = r.group_id](const Library& l, const Sender<Message>& o,
                                                                       std::uint64_t s) mutable {
                    create_tag_task(l, o, s, std::move(name), group);
                });
            } else if constexpr (std::is_same_v<T, rq::CreateTagGroup>) {
                on_pool([name = std::move(r.name), color = std::move(r.color)](
                            const Library& l, const Sender<Message>& o, std::uint64_t s) mutable {
                    create_tag_group_task(l, o, s, std::move(name), std::move(color));
                });
            } else if constexpr (std::is_same_v<T, rq::UploadFile>) {
                // The request is moved into the task as a whole, so the file data is not copied on
                // its way to the pool.
                on_pool([f = std::move(r)](const Library& l, const Sender<Message>& o, std::uint64_t s) mutable {
                    upload_file_task(l, o, s, std::move(f));
                });
            } else if constexpr (std::is_same_v<T, rq::ValidateLibrary>) {
                // Goes to the pool without on_pool, so a folder can be validated while no library
                // is open. The login is copied here, on the engine thread, so that the task does
                // not read app_state_ while the engine may be changing it.
                pool_.execute([sessions = Sessions{providers().keystore_key, providers().file_system}, login = app_state_.auth, out = outbound_,
                               seq, path = std::move(r.path)]() mutable {
                    validate_library_task(sessions, std::move(login), out, seq, std::move(path));
                });
            }
        },
        static_cast<protocol::Request::variant&>(request));
}

}  // namespace vellora::uix
