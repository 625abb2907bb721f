// Commands: one-way instructions from the desktop application (and the
// "open_main_window" of a second start). Window commands go on to the tray;
// the rest change preferences, the state tree or the library.
#include "base/log.h"
#include "libs/codec/json_text.h"
#include "libs/system_api/workspace.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/engine/library_kv.h"
#include "vellora_uix/state/preferences_state.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix {

namespace fs = std::filesystem;
using core::library::Library;
namespace cmd = protocol::command;

namespace {
constexpr std::string_view kCommandsTarget = "vellora_uix::app::application";

// Dereferences the pointer without a check, so services_.system must be set before any command
// that reveals, opens or changes the login entry.
const system_api::Services& system_of(const Services& s) {
    return *s.system;
}

// Plain text test that knows nothing of path parts: "/t/lib2" starts with "/t/lib". A text shorter
// than the prefix compares unequal, and an empty prefix matches everything.
bool starts_with_text(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }
}  // namespace

// Turns a path text into an absolute one without touching links: "/a/b/../c/x" gives "/a/c/x".
// Only the parent is made normal; the last name is joined as written. A bare name such as "x", a
// path ending in a slash and "/" itself all give nullopt, so callers must handle a refusal.
std::optional<std::string> normalize_path(const std::string& text) {
    // A path handed to the system ends at its first NUL, so the folder used would differ from the
    // text that was checked.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    fs::path p(text);
    if (!p.has_filename() || !p.has_parent_path()) return std::nullopt;
    std::error_code ec;
    // A relative parent is taken from the current folder at this moment. The error_code overload
    // turns a failure into nullopt instead of an exception.
    fs::path parent = fs::absolute(p.parent_path(), ec);
    if (ec) return std::nullopt;
    auto out = (parent.lexically_normal() / p.filename()).string();
    // The result goes back into JSON text in set_preferences, which has to be UTF-8.
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

// Picks the branch by the command's type at compile time; a type that no branch names is silently
// ignored. The variant is visited by non-const reference, so branches may move members out, and
// the command is used up afterwards. Commands that need a library do nothing when library() gives
// null.
void Application::handle_command(protocol::Command command) {
    const Library* lib = library();
    // The send result is dropped: a command that cannot be delivered is lost without a log line.
    auto relay = [&](protocol::Command c) {
        (void)outbound_.send(Message(std::move(c)));
    };
    // Hands over the whole preferences value, but only real differences leave as patches: after
    // one key changes, the patch names just "/settings/preferences/keymap/delete".
    auto merge_preferences = [&] {
        state_sync_.update(state::preferences_change(state::preferences_value(app_state_.settings.preferences)));
    };
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Action>) {
                if (!services_.actions) return;
                auto ctx = page_context();
                services_.actions->spawn_action(ctx, std::move(c.action));
            } else if constexpr (std::is_same_v<T, cmd::Shutdown>) {
                // The order matters: the key-value state is saved through the library, and actions
                // are stopped, while it is still open. lib->shutdown() has to come after both.
                if (lib) {
                    LibraryKv kv(*lib);
                    app_state_.kv_state.save(kv);
                }
                app_state_.save_settings(false);
                if (services_.actions) services_.actions->stop_all(kActionsStopWait);
                if (lib) lib->shutdown();
                // The engine ends with this command: the tray has to end with it,
                // or the process keeps the instance lock with nothing behind it.
                // A shutdown that came from the tray finds it already stopping.
                relay(protocol::Command(cmd::Shutdown{}));
            } else if constexpr (std::is_same_v<T, cmd::Import>) {
                // The job holds its own copy of Library, so it does not depend on the pointer
                // still being good when the pool gets to it.
                if (lib) pool_.execute([l = *lib] { l.import(); });
            } else if constexpr (std::is_same_v<T, cmd::PauseSync> || std::is_same_v<T, cmd::ResumeSync>) {
                if (!lib) return;
                // Being constexpr, pause can be read inside the job without a capture, and one
                // branch serves both commands.
                constexpr bool pause = std::is_same_v<T, cmd::PauseSync>;
                // The generation is captured now, not when the job ends. If the library is
                // switched meanwhile, the outcome carries the old number and is dropped: 0 is
                // ignored while the current library is 1.
                pool_.execute([l = *lib, tx = senders_.first, generation = generation_] {
                    auto done = pause ? l.pause_sync() : l.resume_sync();
                    if (!done.ok()) {
                        log::error(kCommandsTarget, pause ? "failed to pause remote syncing" : "failed to resume remote syncing",
                                   {{"error", done.error().log_debug()}});
                        return;
                    }
                    // The state is read back from the library, not assumed from the command. After
                    // a failure nothing is posted, so the state tree keeps what it showed.
                    post(tx, Outcome{generation, outcome::RemoteSyncState{l.sync_state()}});
                });
            } else if constexpr (std::is_same_v<T, cmd::SetKeymap>) {
                auto& keymap = app_state_.settings.preferences.keymap();
                // Read before set() writes the key. For an unknown action nothing is marked for
                // saving and no patch comes out, but the tray is still told to reload.
                const bool known = keymap.get(c.action).has_value();
                keymap.set(c.action, c.key);
                if (known) {
                    app_state_.settings.dirty = true;
                    sync_browser_shortcut(app_state_.sidebar, app_state_.settings);
                }
                relay(protocol::Command(cmd::ReloadSettings{}));
                merge_preferences();
            } else if constexpr (std::is_same_v<T, cmd::ResetKeymap>) {
                // The result of reset_key decides whether settings are marked for saving and the
                // browser shortcut is brought in line.
                if (app_state_.settings.preferences.keymap().reset_key(c.action)) {
                    app_state_.settings.dirty = true;
                    sync_browser_shortcut(app_state_.sidebar, app_state_.settings);
                }
                merge_preferences();
            } else if constexpr (std::is_same_v<T, cmd::SetPreferences>) {
                set_preferences(c.value);
            } else if constexpr (std::is_same_v<T, cmd::OpenModal>) {
                state_sync_.update(state::StateChange::set("/modal", std::move(c.value)));
            } else if constexpr (std::is_same_v<T, cmd::CloseModal>) {
                state_sync_.update(state::StateChange::remove("/modal"));
            } else if constexpr (std::is_same_v<T, cmd::RevealEntry>) {
                if (!lib) return;
                // The lookup and the reveal run on the pool, off the engine's loop. sys is a bare
                // pointer into services_, so those services must outlive the queued job. An id
                // without a path reveals nothing.
                pool_.execute([l = *lib, id = c.id, sys = &system_of(services_)] {
                    if (auto p = l.entry_path(id)) (void)system_api::workspace::reveal(*sys, *p);
                });
            } else if constexpr (std::is_same_v<T, cmd::RevealLibrary>) {
                if (lib) (void)system_api::workspace::reveal(system_of(services_), lib->path());
            } else if constexpr (std::is_same_v<T, cmd::RevealLogs>) {
                (void)system_api::workspace::reveal(system_of(services_), app_state_.settings.log_path.string());
            } else if constexpr (std::is_same_v<T, cmd::StartDrag> || std::is_same_v<T, cmd::SpawnAutoUpdater>) {
                // Nothing: the drag starts in the desktop application, the updater elsewhere.
            } else if constexpr (std::is_same_v<T, cmd::OpenMainWindow> || std::is_same_v<T, cmd::OpenPreferencesWindow> ||
                                 std::is_same_v<T, cmd::CloseCurrentWindow> ||
                                 std::is_same_v<T, cmd::CloseBrowserView> || std::is_same_v<T, cmd::ReloadSettings>) {
                relay(protocol::Command(std::move(c)));
            } else if constexpr (std::is_same_v<T, cmd::ScheduleAntiEntropy>) {
                if (lib) lib->schedule_anti_entropy();
            } else if constexpr (std::is_same_v<T, cmd::RebuildHashtree>) {
                if (lib) lib->rebuild_hashtree();
            } else if constexpr (std::is_same_v<T, cmd::RebuildIndex>) {
                if (lib) lib->rebuild_index();
            } else if constexpr (std::is_same_v<T, cmd::RemakeThumbs>) {
                if (lib) lib->remake_thumbs();
            } else if constexpr (std::is_same_v<T, cmd::BeginImport>) {
                // Small imports keep their events: 99 entries return here, 100 is the first count
                // that switches skipping on.
                if (!lib || c.count <= 99) return;
                (void)lib->skip_events();
                (void)lib->push_log_flag("app-skip-events", 1);
            } else if constexpr (std::is_same_v<T, cmd::FinishImport>) {
                // Pairs with BeginImport. After an import of 99 or fewer nothing is being skipped,
                // so its finish ends here. Otherwise the flag goes back to 0 before the event loop
                // is signalled.
                if (!lib || !lib->is_skipping_events()) return;
                (void)lib->push_log_flag("app-skip-events", 0);
                (void)lib->signal_event_loop();
            } else if constexpr (std::is_same_v<T, cmd::OpenUrl>) {
                if (app_state_.settings.preferences.enable_embed_browser()) {
                    // Only web addresses reach the embedded browser.
                    if (!system_api::workspace::is_web_address(c.url)) {
                        log::warn(kCommandsTarget, "Refused to open a non-web address");
                        return;
                    }
                    // Without a browser page in front, the route is pushed first and the new tab
                    // follows on the same channel, so the page is there when the tab arrives. Both
                    // are queued messages, not direct calls.
                    if (!services_.navigation || !services_.navigation->current_is_browser()) {
                        protocol::Route route;
                        route.target = protocol::RouteMatch(protocol::route_match::Browser{});
                        (void)senders_.first.send(Message(protocol::Event(protocol::RouterEvent(protocol::router::Push{route}))));
                    }
                    (void)senders_.first.send(Message(protocol::Event(
                        protocol::PageEvent(protocol::page::BrowserTabNew{std::move(c.url), true}))));
                } else {
                    (void)system_api::workspace::open(system_of(services_), c.url);
                }
            }
        },
        static_cast<protocol::Command::variant&>(command));
}

// Decides whether the cache may live at wanted_text. With the library at /t/lib, its default cache
// /t/lib/.vellora.cache and a missing /t/outside/new pass. /t/lib/sub, /t/lib2 (same leading
// text), a link into the library, /t itself and an existing plain file are refused. A text that
// normalize_path refuses is refused here too.
bool cache_path_allowed(platform::FileSystem& files, const std::string& wanted_text, const std::string& default_cache,
                        const std::string& root_text) {
    auto wanted = normalize_path(wanted_text);
    auto root = normalize_path(root_text);
    if (!wanted || !root) return false;
    // An empty default just means there is no exception to grant; one that cannot be made normal
    // refuses every folder.
    if (!default_cache.empty()) {
        auto current = normalize_path(default_cache);
        if (!current) return false;
        // Must come before the root tests, because the default cache lies inside the library and
        // they would refuse it.
        if (*wanted == *current) return true;
    }
    // Tests the path as text first; the resolved paths below then catch links that this comparison
    // cannot see.
    if (starts_with_text(*wanted, *root)) return false;
    // As written, not made normal first: "link/../x" is where the link leads.
    const std::string real_wanted = resolved_path(files, wanted_text).string();
    const std::string real_root = resolved_path(files, *root).string();
    if (starts_with_text(real_wanted, real_root)) return false;
    // Nor may the library lie in it: a move of the cache would take the library along.
    if (path_within(real_root, real_wanted)) return false;
    // A failed stat counts as allowed, since the folder may yet be made. So "/t/a-file/cache",
    // below a plain file, passes here, and set_preferences finds out afterwards that the cache did
    // not move.
    auto st = files.stat(real_wanted);
    return !st.ok() || st->is_dir();
}

// Merges a partial change into the preferences, then carries it to the login entry, the library,
// the state tree, the pages and the tray, in that order. The login entry and the library can fail
// and take their part back, so they come before anything is published.
void Application::set_preferences(const codec::Value& value) {
    const Library* lib = library();
    // A copy, so that value still tells below what was asked. The checked path is appended after
    // the original "cache_path", and the later of the two is the one that takes effect.
    codec::Value applied = value;
    // A null cache_path skips the check, as does any change while no library is open. A refused
    // folder rejects the whole change: with {"cell_space":10,"cache_path":inside} the cell_space
    // is not applied either.
    if (const auto* cache = value.find("cache_path"); cache && cache->is_string() && lib) {
        if (!cache_path_allowed(*providers_->file_system, cache->as_string(), lib->cache_dir(), lib->path())) {
            log::warn(kCommandsTarget, "Can not set cache_path to folder in library");
            return;
        }
        // The folder the check passed is kept, not the text: a relative one
        // would name another folder from wherever the program next starts.
        if (applied.is_object()) applied.as_object().push_back({"cache_path", *normalize_path(cache->as_string())});
    }
    // A full copy from before the change, needed to spot what flipped, to restore a part that
    // failed and to tell the pages what was there.
    const settings::Preferences old = app_state_.settings.preferences;
    app_state_.settings.preferences.apply_json(codec::to_text(applied));
    app_state_.settings.dirty = true;
    sync_browser_shortcut(app_state_.sidebar, app_state_.settings);
    // A reference to the live preferences, not a snapshot: the corrections made further down show
    // through it, so the state tree gets the final values.
    const auto& prefs = app_state_.settings.preferences;
    // The login entry is touched only when the setting flips; repeating the same value writes
    // nothing.
    if (old.auto_start() != prefs.auto_start()) {
        if (auto exe = platform::known_folders().executable_path()) {
            const auto& sys = system_of(services_);
            const std::string name(system_api::workspace::kRunValueName);
            auto done = prefs.auto_start()
                            ? system_api::workspace::set_run_value(sys, name,
                                                                   system_api::workspace::run_value_data(exe->string()))
                            : system_api::workspace::delete_run_value(sys, name);
            // Turning off what is not there has nothing left to do.
            if (!done.ok() && (prefs.auto_start() || system_api::workspace::has_run_value(sys, name))) {
                log::error(kCommandsTarget,
                           prefs.auto_start() ? "failed to turn on start at login" : "failed to turn off start at login",
                           {{"error", done.error().display()}});
                // Not shown as made: the preference keeps telling what the next login will do.
                app_state_.settings.preferences.apply_json(old.auto_start() ? R"({"auto_start":true})"
                                                                            : R"({"auto_start":false})");
            }
        }
    }
    if (lib) {
        lib->apply_settings(prefs.effective_http_proxy(), prefs.effective_max_send_speed(),
                            prefs.effective_max_recv_speed(), prefs.pin_folders(), prefs.cache_path(),
                            prefs.max_cache_size(), prefs.ignore_rules());
        // With no cache_path set, the library's default folder is what it should be using.
        const std::string asked = prefs.cache_path() ? prefs.cache_path()->string() : lib->cache_dir();
        // Looks only at changes that named cache_path. If the library still reports another folder
        // than the one asked for, the move failed. An earlier unset preference is restored as
        // unset, not as the default's path.
        if (value.find("cache_path") && lib->cache_path() != asked) {
            // The cache could not be moved and stays in use where it was: the
            // preference keeps naming that folder, the rest of the change stands.
            std::optional<std::string> was;
            if (auto p = old.cache_path()) was = p->string();
            app_state_.settings.preferences.set_cache_path(std::move(was));
        }
    }
    // Has to follow both corrections above. A start at login that could not be written is already
    // false again here, so no patch ever shows it as on.
    state_sync_.update(state::preferences_change(state::preferences_value(prefs)));
    state_sync_.update(state::sidebar_shortcuts_change(app_state_.sidebar.shortcuts_value()));
    if (services_.navigation) {
        auto ctx = page_context();
        services_.navigation->preferences_changed(ctx, old);
        // The browser page cannot stay in front once the embedded browser is off, so the router is
        // sent one step back.
        if (!prefs.enable_embed_browser() && services_.navigation->current_is_browser()) {
            (void)senders_.first.send(Message(protocol::Event(protocol::RouterEvent(protocol::router::Backward{}))));
        }
    }
    (void)outbound_.send(Message(protocol::Command(cmd::ReloadSettings{})));
}

// Puts refreshed records into the engine's caches first and then publishes from those caches, so
// the state tree and app_state_ agree.
void Application::handle_record_refresh(RecordRefresh refresh) {
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, refresh::EntryRecord>) {
                // Both are read before the move below, which leaves r.entry without its contents.
                const auto id = r.entry.id;
                const bool is_folder = r.entry.is_folder;
                app_state_.entries.insert_or_assign(id, std::move(r.entry));
                if (auto v = app_state_.entry_value(id)) {
                    state_sync_.update(state::StateChange::set("/~:entries|all/" + state::tagged_id_text(id), *v));
                }
                if (is_folder) {
                    // The upsert keeps what the folder row holds: a rename must not drop it.
                    auto& sidebar = app_state_.sidebar;
                    // at(id) cannot throw: the entry was stored under this id a few lines up.
                    sidebar.upsert_folder(core::records::UiFolder::from_ui_entry(app_state_.entries.at(id)));
                    if (const auto* f = sidebar.find_folder(id)) {
                        state_sync_.update(state::StateChange::set("/~:folders|all/" + state::tagged_id_text(id),
                                                                   state::ui_folder_value(*f)));
                    }
                    state_sync_.update(state::StateChange::set("/sidebar", sidebar.sync_state()));
                }
            } else if constexpr (std::is_same_v<T, refresh::TagsUsed>) {
                // Publishes only when the recent list really changed, so using the same tags again
                // need not cause a patch.
                if (app_state_.kv_state.add_recent_tags(r.tag_ids)) {
                    state_sync_.update(state::StateChange::set("/~:tags|recent", app_state_.kv_state.recent_tags_value()));
                }
            } else if constexpr (std::is_same_v<T, refresh::PageResults>) {
                // Page results are not cached here; without navigation there is no page to take
                // them and they are dropped.
                if (!services_.navigation) return;
                auto ctx = page_context();
                services_.navigation->broadcast_refresh(ctx, r);
            }
        },
        refresh);
}

}  // namespace vellora::uix

namespace vellora::uix {
const system_api::Services& Application::system() const { return system_of(services_); }
}  // namespace vellora::uix
