#include "vellora_uix/engine/application.h"
#include "platform/hidden.h"

#include "base/log.h"
#include "base/thread_guard.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "libs/settings/app_dirs.h"
#include "platform/file_system.h"
#include "vellora_core/library/providers.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/engine/library_kv.h"
#include "vellora_uix/engine/scratch_library.h"
#include "vellora_uix/state/initial_state.h"
#include "vellora_uix/state/preferences_state.h"

namespace vellora::uix {

namespace fs = std::filesystem;
using core::library::Library;

namespace {
constexpr std::string_view kApplicationTarget = "vellora_uix::app::application";
constexpr std::string_view kClientTarget = "vellora_uix::app::events";
constexpr std::chrono::milliseconds kSettingsBackoffFirst{1000};
constexpr std::chrono::milliseconds kSettingsBackoffMax{30000};

std::optional<core::records::Auth> login_of(const Library& library) { return library.get_auth(); }

core::task::DynamicThreadPool make_pool() {
    return core::task::dynamic_thread_pool::Builder()
        .name("blocking-worker")
        .keep_alive(std::chrono::seconds(10))
        .max_threads(10)
        .min_threads(1)
        .build();
}

Error settings_error(const settings::SettingsError& e) {
    return Error::io(ForeignError{"Failed to load settings: " + e.message(), "Failed to load settings"});
}

Error metadata_folder_error(const fs::path& path) {
    const std::string text = "a library cannot lie inside a library's metadata or cache folder: " + path.string();
    return Error::io(ForeignError{text, core::debug_quote(text)});
}
}  // namespace

Application::Application(EngineSenders senders, Sender<Message> outbound, Services services,
                         std::shared_ptr<const core::library::Providers> providers)
    : providers_(std::move(providers)),
      services_(std::move(services)),
      pool_(make_pool()),
      senders_(std::move(senders)),
      outbound_(outbound),
      state_sync_([tx = senders_.first] { post(tx, internal::FlushState{}); }, outbound) {}

Application::~Application() = default;

Result<std::unique_ptr<Application>, Error> Application::create(EngineSenders senders, Sender<Message> outbound,
                                                                settings::Settings settings,
                                                                std::optional<core::library::RuntimeHandle> runtime,
                                                                Services services,
                                                                std::shared_ptr<const core::library::Providers> providers) {
    std::unique_ptr<Application> app(
        new Application(std::move(senders), std::move(outbound), std::move(services), std::move(providers)));
    VL_TRY_ASSIGN(fs::path roaming, app->reset_roaming_library());
    if (!settings.local_mode) {
        if (!app->providers().file_system->stat(settings.library_path).ok()) {
            settings.library_path = roaming;
        } else {
            auto checked = core::library::folder_has_login(settings.library_path.string(), app->providers());
            if (!checked.ok()) return err(Error::library(std::move(checked).error()));
        }
    }

    if (LibraryFolder::inside_metadata(*app->providers().file_system, settings.library_path)) {
        return err(metadata_folder_error(settings.library_path));
    }
    app->runtime_ = std::move(runtime);
    VL_TRY(app->adopt_library(std::move(settings)));
    return app;
}

void Application::load_plugins() {
    if (!services_.plugins) return;
    app_state_.plugins = services_.plugins->load(app_state_.settings.dev_mode, app_state_.hosts.plugins);
}

// ---- replies

void Application::reply(std::uint64_t seq, protocol::Response response) const {
    reply_on(outbound_, seq, std::move(response));
}
void Application::reply_null(std::uint64_t seq) const { reply(seq, ok(codec::Value())); }

PageContext Application::page_context() {
    return PageContext{services_.navigation.get(), library(), senders_, outbound_, pool_, app_state_, state_sync_, action_state_, generation_, this,
                       providers_->file_system};
}

// ---- library opening and switching

Result<Library, Error> Application::open_library(const settings::Settings& settings) const {
    log::info(kApplicationTarget, "Start opening library: " + settings.library_path.string());
    const auto& prefs = settings.preferences;
    core::library::LibraryOptions o;
    o.library_path = settings.library_path;
    o.event_sender = event_sender_;
    o.runtime = runtime_;
    o.locale = prefs.locale();
    o.http_proxy = prefs.effective_http_proxy();
    if (settings.dev_mode) {
        o.max_send_speed = prefs.effective_max_send_speed();
        o.max_recv_speed = prefs.effective_max_recv_speed();
    }
    o.pin_folders = prefs.pin_folders();
    o.max_cache_size = prefs.max_cache_size();
    o.cache_path = prefs.cache_path();
    // The same rule as for a cache folder set while running: a library's own
    // settings file, which travels with its folder, is not to place it inside.
    // The default folder refused here is the one the library then uses anyway.
    if (o.cache_path &&
        !cache_path_allowed(*providers_->file_system, o.cache_path->string(), {}, settings.library_path.string())) {
        log::warn(kApplicationTarget, "Can not set cache_path to folder in library", {{"cache_path", path_debug(*o.cache_path)}});
        o.cache_path.reset();
    }
    o.ignore_rules = prefs.ignore_rules();
    o.local_mode = settings.local_mode;
    auto lib = Library::open(std::move(o), *providers_);
    if (!lib.ok()) return err(Error::library(std::move(lib).error()));
    return std::move(lib).value();
}

void Application::send_state_changed() const {
    protocol::app_event::StateChanged changed;
    changed.path = app_state_.settings.library_path.string();
    changed.status = app_state_.status;
    changed.file_server_endpoint = app_state_.file_server;
    changed.auth = app_state_.auth;
    (void)outbound_.send(Message(protocol::Event(protocol::AppEvent(std::move(changed)))));
}

Result<void, Error> Application::start_relay() {
    // Every opening has a relay of its own: an event that comes after its
    // library was switched away from is known for what it is and dropped.
    const std::uint64_t relay = ++relays_started_;
    auto [event_tx, event_rx] = Channel<core::records::LibraryEvent>::unbounded();
    try {
        thread::spawn("", [rx = std::move(event_rx), tx = senders_.second, relay]() mutable {
            while (true) {
                auto event = rx.recv();
                if (!event.ok()) return;
                post(tx, internal::RelayedEvent{relay, std::move(event).value()});
            }
        }).detach();
    } catch (const std::system_error& e) {
        return err(Error::io(e.code()));
    }
    event_sender_ = std::move(event_tx);
    return {};
}

Result<void, Error> Application::adopt_library(settings::Settings settings) {
    VL_TRY(start_relay());
    VL_TRY_ASSIGN(Library lib, open_library(settings));
    const bool switching = generation_ > 0;  // a library was open before this one
    library_ = lib;
    open_relay_ = relays_started_;
    ++generation_;
    auto plugins = std::move(app_state_.plugins);
    app_state_ = build_app_state(std::move(settings), lib);
    app_state_.plugins = std::move(plugins);
    // The old library's entry records go with its cache: once the cache is
    // new, nothing would ever collect them from the tree.
    if (switching) state_sync_.update(state::StateChange::set("/~:entries|all", codec::Value::object()));
    post(senders_.first, internal::InitializeLibrary{});
    send_state_changed();
    return {};
}

Result<fs::path, Error> Application::reset_roaming_library(bool keep_contents) const {
    const fs::path roaming = settings::roaming_dir();
    auto r = reset_scratch_library(*providers_->file_system, roaming, keep_contents);
    if (!r.ok()) return err(Error::library(std::move(r).error()));
    return roaming;
}

void Application::list_if_set_up(const Library& library) {
    // The status event that lists a library may still be on its way when the
    // library is closed, and is dropped then.
    const auto s = library.status();
    if (s != core::config::LibraryStatus::FinishImport && s != core::config::LibraryStatus::Ready) return;
    const std::string root = library.path();
    if (same_path(root, settings::roaming_dir()) || !utf8::is_valid(root)) return;
    settings::add_library(app_state_.settings, root);
}

void Application::close_library() {
    if (!library_) return;
    const auto old_path = library_->path();
    log::info(kApplicationTarget, "closing current library ...", {{"old_path", path_debug(old_path)}});
    // Interface state still dirty would be lost with the old app state.
    LibraryKv kv(*library_);
    app_state_.kv_state.save(kv);
    if (services_.actions) services_.actions->stop_all(kActionsStopWait);
    library_->shutdown();
    log::info(kApplicationTarget, "library closed", {{"old_path", path_debug(old_path)}});
}

Result<void, Error> Application::move_library_data(const fs::path& from, const fs::path& to,
                                                   const std::optional<core::records::Auth>& saved_login) {
    log::info(kApplicationTarget, "moving library files ...", {{"old_path", path_debug(from)}, {"path", path_debug(to)}});
    platform::FileSystem& files = *providers_->file_system;
    // The open after the copy would refuse such a folder: refused before
    // anything is copied or made there.
    if (auto fits = core::library::check_root_length(files, to.string()); !fits.ok())
        return err(Error::library(std::move(fits).error()));
    if (files.stat(to).ok() && LibraryFolder::check_files(files, to)) {
        auto owner = core::library::folder_owner(to.string(), providers_->keystore_key, files);
        if (!owner.ok()) return err(Error::library(std::move(owner).error()));
        if (*owner && (!saved_login || saved_login->account.user_id != (*owner)->user_id)) {
            return err(Error::library(core::Error::make(core::ErrorKind::AccessDenied)));
        }
        auto copied = library_->copy_keystore_to(to.string(), providers_->keystore_key, files);
        if (!copied.ok()) {
            return err(Error::io(ForeignError{"copy keystore failed: " + copied.error().text(), "CopyKeystore"}));
        }
        return {};
    }
    auto copied = copy_library_files(files, from, to);
    if (!copied.ok()) {
        const std::string text = "move library files failed: " + copied.error().text;
        return err(Error::io(ForeignError{text, core::debug_quote(text)}));
    }
    (void)core::library::make_metadata_folders(to.string(), platform::hidden_attr(), files);
    return {};
}

namespace {

// The process's command-line switches go with it from library to library.
settings::Settings with_switch_args(settings::Settings loaded, const settings::Settings& running) {
    loaded.local_mode_arg = running.local_mode_arg;
    loaded.dev_mode_arg = running.dev_mode_arg;
    settings::apply_switch_args(loaded);
    return loaded;
}

}  // namespace

Result<void, Error> Application::switch_library(const fs::path& path, bool move_data) {
    std::optional<Library> old = library_;
    fs::path old_path = old ? fs::path(old->path()) : fs::path();
    if (old && same_path(path, old_path)) return {};
    // Refused while the open library still serves: its jobs would clear or
    // replace the new library's files there.
    if (LibraryFolder::inside_metadata(*providers_->file_system, path)) return err(metadata_folder_error(path));
    std::optional<core::records::Auth> saved_login;
    if (old) {
        saved_login = login_of(*old);
        list_if_set_up(*old);
        log::info(kApplicationTarget, "switching library", {{"old_path", path_debug(old_path)}, {"path", path_debug(path)}});
        close_library();
    }
    // From here the closed library is never served again.
    library_.reset();

    auto attempt = [&]() -> Result<void, Error> {
        // The new settings are read from the file: what is changed here and
        // not saved yet goes there first, or the save below would drop it.
        const bool unsaved = settings::is_dirty(app_state_.settings) && !app_state_.save_settings(false);
        if (move_data && old) VL_TRY(move_library_data(old_path, path, saved_login));
        log::trace(kApplicationTarget, "opening new library ...", {{"path", path_debug(path)}});
        auto loaded = settings::load_app_config(path, providers_->file_system);
        if (!loaded.ok()) return err(settings_error(loaded.error()));
        if (unsaved) {
            for (const auto& known : app_state_.settings.libraries) settings::add_library(loaded.value(), known);
        }
        return adopt_library(with_switch_args(std::move(loaded).value(), app_state_.settings));
    };
    auto done = attempt();
    if (done.ok()) {
        log::info(kApplicationTarget, "new library ready to serve ...");
        if (services_.navigation) {
            auto ctx = page_context();
            services_.navigation->reset_routes(ctx);
        }
        app_state_.save_settings(true);
        return {};
    }

    // Reopen what was open; failing that, the scratch library; failing that,
    // no library at all, which every request then reports.
    if (old) {
        settings::Settings previous = app_state_.settings;
        if (adopt_library(std::move(previous)).ok()) {
            log::warn(kApplicationTarget, "reopened the previous library after a failed switch",
                      {{"path", path_debug(old_path)}});
            return done;
        }
    }
    auto roaming = reset_roaming_library(old && path_within(old_path, settings::roaming_dir()));
    if (roaming.ok()) {
        auto loaded = settings::load_app_config(*roaming, providers_->file_system);
        if (loaded.ok() && adopt_library(with_switch_args(std::move(loaded).value(), app_state_.settings)).ok()) {
            log::warn(kApplicationTarget, "opened the scratch library after a failed switch");
            return done;
        }
    }
    log::error(kApplicationTarget, "no library is open after a failed switch", {{"error", done.error().log_debug()}});
    return done;
}

// ---- initial state

void Application::init_state() {
    state::PageParts parts;
    if (services_.navigation) {
        auto ctx = page_context();
        services_.navigation->page_parts(ctx, parts);
    }
    state::init_state(state_sync_, app_state_, std::move(parts), client_connected_);
}

void Application::start_initialize_task(bool initialize) {
    if (!library_) return;
    pool_.execute([lib = *library_, tx = senders_.first, generation = generation_, initialize] {
        if (initialize) {
            lib.initialize();
            const auto s = lib.status();
            if (s == core::config::LibraryStatus::FinishImport || s == core::config::LibraryStatus::Ready) {
                post(tx, internal::ScheduleUpdateCheck{});
                post(tx, internal::SchedulePluginRefresh{});
            }
        }
        post(tx, Outcome{generation, outcome::DataState{load_snapshot(lib)}});
    });
}

void Application::arm_update_check(std::uint64_t from_generation) {
    if (app_state_.settings.local_mode || !library_) return;
    // A check that ran against a library switched away from ends its chain;
    // a second request while a chain runs for this library starts none.
    if (from_generation != 0 && from_generation != generation_) return;
    if (from_generation == 0 && update_checks_for_ == generation_) return;
    update_checks_for_ = generation_;
    const auto delay = update_check_armed_once_ ? std::chrono::seconds(3600) : std::chrono::seconds(5);
    update_check_armed_once_ = true;
    core::task::timer::run_after(delay, [lib = *library_, tx = senders_.first, generation = generation_,
                                          ignore = app_state_.settings.preferences.ignore_version()] {
        (void)lib.check_for_updates(false, ignore);
        post(tx, internal::ScheduleUpdateCheck{generation});
    });
}

void Application::apply_snapshot(AppStateSnapshot snapshot) {
    app_state_.tags.clear();
    for (auto& t : snapshot.tags) {
        const auto id = t.id;
        app_state_.tags.emplace(id, std::move(t));
    }
    app_state_.tag_groups.clear();
    for (auto& g : snapshot.tag_groups) {
        const auto id = g.id;
        app_state_.tag_groups.emplace(id, std::move(g));
    }
    app_state_.sidebar.set_folders(std::move(snapshot.folders));
    for (auto& s : app_state_.sidebar.shortcuts) {
        switch (s.id) {
            case 1: s.count = snapshot.all_count; break;
            case 2: s.count = snapshot.uncategorized_count; break;
            case 3: s.count = app_state_.tags.size(); break;
            case 4: s.count = snapshot.trash_count; break;
            default: break;
        }
    }
}

// ---- internal messages

void Application::handle_internal(InternalMessage::Value message) {
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, internal::InitializeLibrary>) {
                start_initialize_task(true);
            } else if constexpr (std::is_same_v<T, internal::ReloadAppState>) {
                start_initialize_task(false);
            } else if constexpr (std::is_same_v<T, state::StateChange>) {
                state_sync_.update(std::move(m));
            } else if constexpr (std::is_same_v<T, internal::FlushState>) {
                state_sync_.flush();
            } else if constexpr (std::is_same_v<T, Outcome>) {
                handle_outcome(std::move(m));
            } else if constexpr (std::is_same_v<T, internal::GcBatch>) {
                if (!m.route_ids.empty()) {
                    gc_queue_.push_back(std::move(m));
                    return;
                }
                // Long lists are taken 50 ids at a time.
                for (std::size_t i = 0; i < m.entry_ids.size() || i == 0; i += 50) {
                    internal::GcBatch batch;
                    auto end = std::min(m.entry_ids.size(), i + 50);
                    batch.entry_ids.assign(m.entry_ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           m.entry_ids.begin() + static_cast<std::ptrdiff_t>(end));
                    gc_queue_.push_back(std::move(batch));
                    if (end >= m.entry_ids.size()) break;
                }
            } else if constexpr (std::is_same_v<T, RecordRefresh>) {
                handle_record_refresh(std::move(m));
            } else if constexpr (std::is_same_v<T, internal::ScheduleUpdateCheck>) {
                arm_update_check(m.generation);
            } else if constexpr (std::is_same_v<T, internal::RelayedEvent>) {
                // Only the open library's own: the state, the pages and the
                // client must not take a closed library's changes for its.
                if (!library_ || m.relay != open_relay_) return;
                handle_event(protocol::Event(std::move(m.event)), EventSource::Relay);
            } else if constexpr (std::is_same_v<T, internal::SchedulePluginRefresh>) {
                if (services_.plugins && !app_state_.settings.local_mode && !app_state_.settings.dev_mode) {
                    auto ctx = page_context();
                    services_.plugins->schedule_refresh(ctx);
                }
            }
        },
        message);
}

void Application::handle_outcome(Outcome outcome) {
    const bool stale = outcome.generation != generation_ || !library_;
    if (auto* later = std::get_if<outcome::Later>(&outcome.value)) {
        if (later->apply && !(later->bound_to_library && stale)) {
            auto ctx = page_context();
            later->apply(ctx);
        }
        return;
    }
    // The plugin state belongs to no library: applied whatever the target.
    if (auto* p = std::get_if<outcome::PluginsUpdate>(&outcome.value)) {
        if (p->repository) app_state_.plugins.repository = p->repository;
        app_state_.plugins.installed = p->installed;
        (void)outbound_.send(Message(protocol::Command(protocol::command::ReloadSettings{})));
    }
    // Work that ran against a library the engine has switched away from.
    if (stale) return;
    if (auto* c = std::get_if<outcome::Commander>(&outcome.value)) {
        if (!services_.navigation) return;
        auto ctx = page_context();
        services_.navigation->commander_result(ctx, std::move(c->result));
        return;
    }
    if (auto* e = std::get_if<outcome::Entries>(&outcome.value)) {
        for (const auto& entry : e->entries) app_state_.entries.insert_or_assign(entry.id, entry);
    }
    if (auto* page = std::get_if<target::Page>(&outcome.target)) {
        if (!services_.navigation) return;
        auto ctx = page_context();
        services_.navigation->page_result(ctx, page->route_id, std::move(outcome.value));
        return;
    }
    if (auto* s = std::get_if<outcome::DataState>(&outcome.value)) {
        log::debug(kApplicationTarget, "AppState loaded");
        apply_snapshot(std::move(s->snapshot));
        init_state();
    } else if (auto* c = std::get_if<outcome::SidebarCounters>(&outcome.value)) {
        app_state_.counts_refresh = state::CountsRefresh::Idle;
        for (auto& sc : app_state_.sidebar.shortcuts) {
            if (sc.id == 1 && c->all) sc.count = static_cast<std::uint64_t>(std::max<std::int64_t>(*c->all, 0));
            if (sc.id == 2 && c->uncategorized) {
                sc.count = static_cast<std::uint64_t>(std::max<std::int64_t>(*c->uncategorized, 0));
            }
            if (sc.id == 4 && c->trash) sc.count = static_cast<std::uint64_t>(std::max<std::int64_t>(*c->trash, 0));
        }
        state_sync_.update(state::sidebar_shortcuts_change(app_state_.sidebar.shortcuts_value()));
    } else if (auto* st = std::get_if<outcome::RemoteSyncState>(&outcome.value)) {
        app_state_.sync_state = std::move(st->state);
        state_sync_.update(state::StateChange::set("/status/sync-state", app_state_.sync_state_value()));
    }
    // Any other result for the engine itself is dropped.
}

// ---- tick and idle work

void Application::check_library_folder() {
    if (!library_) return;
    auto gone = library_->folder_gone();
    if (!gone) return;
    const fs::path lost = library_->path();
    log::error(kApplicationTarget, "the library's folder is gone, closing the library",
               {{"path", path_debug(lost)}, {"error", *gone}});
    close_library();
    // Nothing may re-create the lost folder, and writes must not land in
    // another library unasked: every request now reports that no library is
    // open until the user opens one.
    library_.reset();
    ++generation_;
    send_state_changed();
    log::error(kApplicationTarget, "no library is open after the library was lost");
}

void Application::tick() {
    check_library_folder();
    if (!services_.events) return;
    auto ctx = page_context();
    services_.events->tick(ctx);
}

void Application::collect_garbage() {
    if (settings::is_dirty(app_state_.settings)) {
        const auto now = clock().steady_now();
        if (settings_retry_.due(now)) {
            // A save that keeps failing is logged once, then retried less and less often.
            if (app_state_.save_settings(false, settings_retry_.at.has_value())) {
                if (settings_retry_.at) log::info(kApplicationTarget, "Settings saved after earlier failures");
                settings_retry_.reset();
            } else {
                settings_retry_.failed(now);
            }
            return;
        }
    }
    if (library_ && app_state_.kv_state.any_dirty()) {
        LibraryKv kv(*library_);
        app_state_.kv_state.save(kv);
        return;
    }
    // The library's metadata store; the garbage collection goes on either way.
    if (library_) flush_keystore();
    if (services_.events) {
        auto ctx = page_context();
        services_.events->collect_garbage(ctx, gc_queue_);
    }
}

void Application::SaveRetry::failed(std::chrono::steady_clock::time_point now) {
    wait = std::min<std::chrono::milliseconds>(kSettingsBackoffMax, std::max(kSettingsBackoffFirst, wait * 2));
    at = now + wait;
}

void Application::flush_keystore() {
    const auto now = clock().steady_now();
    if (keystore_retry_generation_ != generation_) {
        keystore_retry_generation_ = generation_;
        keystore_retry_.reset();
    }
    if (!keystore_retry_.due(now)) return;
    auto saved = library_->save_keystore();
    if (saved.ok()) {
        if (keystore_retry_.at) log::info(kApplicationTarget, "Metadata flushed after earlier failures");
        keystore_retry_.reset();
        return;
    }
    // A flush that keeps failing (a full disk) is logged once, then retried
    // less and less often; the store stays dirty, so nothing is lost meanwhile.
    if (!keystore_retry_.at) log::error(kApplicationTarget, "failed to flush metadata", {{"error", saved.error().log_text()}});
    keystore_retry_.failed(now);
}

// ---- engine tasks for the pages

void submit_folder_sort_by(core::task::DynamicThreadPool& pool, const Library& library, std::int64_t folder_id,
                           core::db::SortBy sort_by) {
    pool.execute([lib = library, folder_id, sort_by] { (void)lib.update_folder_sort_by(folder_id, sort_by); });
}

void submit_file_counts(const PageContext& ctx) {
    if (!ctx.library) return;
    ctx.pool.execute([lib = *ctx.library, tx = ctx.senders.first, generation = ctx.generation] {
        post(tx, Outcome{generation, outcome::SidebarCounters{lib.fe_folder_counts(1), lib.folder_file_count(1),
                                                              lib.fe_folder_counts(2)}});
    });
}

void submit_site_groups(core::task::DynamicThreadPool& pool, const Library& library, std::string site_groups_json) {
    pool.execute([lib = library, json = std::move(site_groups_json)] {
        (void)lib.set_state_text("state.search.site_groups", json);
    });
}

// ---- events

void Application::handle_event(protocol::Event event, EventSource source) {
    if (auto* client = std::get_if<protocol::ClientEvent>(&event)) {
        handle_client_event(std::move(*client));
        return;
    }
    if (std::holds_alternative<protocol::AppEvent>(event)) return;
    if (auto* core_event = std::get_if<core::records::LibraryEvent>(&event)) {
        // Library events come from the library's relay only; one a client
        // sends must not reach the tables, the caches or the pages.
        if (source != EventSource::Relay) {
            log::debug(kClientTarget, "core event from a client dropped");
            return;
        }
        if (services_.events) {
            auto ctx = page_context();
            services_.events->library_event(ctx, std::move(*core_event));
        }
        return;
    }
    if (services_.navigation) {
        auto ctx = page_context();
        services_.navigation->handle_event(ctx, std::move(event));
    }
}

void Application::handle_client_event(protocol::ClientEvent event) {
    if (std::holds_alternative<protocol::client::Connect>(event)) {
        log::info(kClientTarget, "client connected");
        // The router sees its Connect after the whole state has been rebuilt.
        post_router_event(protocol::RouterEvent(protocol::router::Connect{}));
        client_connected_ = true;
        state_sync_.set_connected(true);
        state_sync_.clear_flush_pending();
        init_state();
    } else if (std::holds_alternative<protocol::client::Disconnect>(event)) {
        log::info(kClientTarget, "client disconnected");
        post_router_event(protocol::RouterEvent(protocol::router::Disconnect{}));
        client_connected_ = false;
        state_sync_.set_connected(false);
        if (library_) {
            // An import the client left unfinished must not keep the engine
            // dropping the library's changes: end it as its finish would.
            if (library_->is_skipping_events()) (void)library_->push_log_flag("app-skip-events", 0);
            (void)library_->signal_event_loop();
        }
    } else if (services_.navigation) {
        // Filters, copied tags and colours come with the sidebar and pages.
        auto ctx = page_context();
        services_.navigation->handle_event(ctx, protocol::Event(std::move(event)));
    }
}

void Application::post_router_event(protocol::RouterEvent event) const {
    (void)senders_.first.send(Message(protocol::Event(std::move(event))));
}

}  // namespace vellora::uix
