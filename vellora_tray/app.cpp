/*
 * Runs the tray on the window thread. The window, activity list and port file are built first,
 * then the dispatcher is bound to the window, the server is started and messages are pumped until
 * quit. A WM_TRAY_DISPATCH message empties the event queue through one handler, which changes the
 * tray's state and often queues follow-up events. Core events branch further: entry changes are
 * applied to the list at once, while sync and connection changes are merged into one status line
 * and queued. Pool threads only run thumbnail jobs and report back through the dispatcher.
 */
#include "vellora_tray/app.h"

#include <algorithm>

#include "base/log.h"
#include "vellora_tray/server_control.h"
#include "vellora_tray/ui/fatal.h"
#include "vellora_tray/ui/image.h"
#include "vellora_tray/ui/resources.h"
#include "vellora_tray/ui/window_geometry.h"

namespace vellora::tray {

namespace {

constexpr const char* kAppTarget = "vellora_tray::win::app";
constexpr const char* kConnectionError = "服务器连接异常";
constexpr std::size_t kActivityCapacity = 200;

// Connecting is not a problem state, so the sync status is on show while a connection is being
// made.
bool connection_problem(core::records::ConnectionState s) {
    using CS = core::records::ConnectionState;
    return s == CS::Closed || s == CS::Disconnected || s == CS::Failed;
}

// The checks run from most to least specific, and a block problem wins over the event state. For
// example, a failed block sync shows its own message even when the events are Finished.
TrayStatus status_of(const core::records::SyncState& s) {
    namespace ss = core::records::sync_state;
    namespace bs = core::records::block_sync;
    using K = TrayStatus::Kind;
    if (std::holds_alternative<ss::Init>(s)) return TrayStatus::of(K::Synced);
    if (std::holds_alternative<ss::Disabled>(s)) return TrayStatus::of(K::SyncDisabled);
    if (std::holds_alternative<ss::NotEnoughSpace>(s)) return TrayStatus::of(K::RemoteSpaceFull);
    if (std::holds_alternative<ss::Paused>(s)) return TrayStatus::of(K::Paused);
    // Sync must be the last alternative left here. std::get throws std::bad_variant_access for any
    // other, so a new sync state needs its own line above.
    const auto& sync = std::get<ss::Sync>(s);
    if (auto* f = std::get_if<bs::RemoteSyncFailed>(&sync.block)) return TrayStatus::error(f->message);
    if (std::holds_alternative<bs::NotEnoughRemoteSpace>(sync.block)) return TrayStatus::of(K::RemoteSpaceFull);
    if (std::holds_alternative<bs::NotEnoughDiskSpace>(sync.block)) return TrayStatus::of(K::DiskFull);
    if (std::holds_alternative<bs::Syncing>(sync.block)) return TrayStatus::of(K::Syncing);
    // Only a Finished event state counts as synced. With blocks finished and events Failed, the
    // line still reads Syncing.
    return TrayStatus::of(sync.event == core::records::EventSyncState::Finished ? K::Synced : K::Syncing);
}

// "thumbs/<content hash>" when the entry has a thumbnail, else "icons/<id>".
std::string picture_path(const core::records::UiEntry& e) {
    // Both conditions are needed: an entry flagged with a thumbnail but without a hash falls back
    // to its icon, and the empty optional is never read.
    if (e.has_thumb && e.content_hash) return "thumbs/" + *e.content_hash;
    return "icons/" + std::to_string(e.id);
}

core::task::DynamicThreadPool make_pool() {
    core::task::dynamic_thread_pool::Builder b;
    // At most three threads serve the thumbnail jobs, so further jobs wait for a free one.
    b.name("tray-bg-pool").keep_alive(std::chrono::seconds(5)).max_threads(3).min_threads(0);
    return b.build();
}

}  // namespace

TrayApp::TrayApp(TrayOptions& o, settings::PortFile pf, core::task::DynamicThreadPool p)
    : TrayState(o, std::move(pf), std::move(p)) {}

TrayApp::~TrayApp() {
    // A tray dropped with its server still running stops it the graceful way too.
    if (shutdown) server::stop(*this);
    // Quit also calls this, so after a normal exit it runs a second time and has to tolerate that.
    server::release(*this);
    // The window goes before the activity list it shows.
    window.reset();
}

// The window must exist before the list, because the row image size depends on the DPI of that
// window.
std::unique_ptr<TrayApp> TrayApp::create(TrayOptions o) {
    if (!o.dispatcher) o.dispatcher = Dispatcher::global();
    ui::res::register_resources(*o.desktop);
    auto window = ui::TrayWindow::create(*o.desktop, o.dispatcher);
    auto dpi = ui::util::dpi_of(*o.desktop, window->hwnd());
    // Scales sizes given for 96 DPI: at 144 DPI the edge becomes 64 * 144 / 96 = 96 and the radius
    // 6. If the scaling yields no value, the unscaled size is used.
    std::uint32_t edge = ui::util::mul_div_u32(64, dpi, 96).value_or(64);
    std::uint32_t radius = ui::util::mul_div_u32(4, dpi, 96).value_or(4);
    auto activities = std::make_shared<ui::ActivityList>(kActivityCapacity, edge, 1, static_cast<std::int32_t>(radius),
                                                          o.dispatcher);
    // The popover's list and the app share this one object, so a change made by an event handler
    // is what the next paint reads.
    if (auto* p = window->popover()) p->list().set_source(activities);
    auto pf = settings::open_port_file(o.files);
    // The value is taken without a further check just below, so this call must not return.
    if (!pf) fatal("Failed to open port file: " + pf.error().display());
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<TrayApp> app(new TrayApp(o, std::move(pf).value(), make_pool()));
    app->window = std::move(window);
    app->activities = std::move(activities);
    // Asked once and kept, then passed along with each thumbnail URL to decide whether the server
    // must deliver PNG.
    app->webp = ui::image::webp_supported();
    return app;
}

int TrayApp::run() {
    // Must come before the server starts, since its threads can dispatch events that need a window
    // to wake.
    dispatcher->set_target(&desktop, window->hwnd());
    server::start(*this);
    // Skips the program name. With an empty command line the offset is 0, so the range never
    // starts past its end.
    bool agent = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                             [](const std::string& a) { return a == "--agent-mode"; });
    if (!agent) {
        if (auto r = server::open_main_window(*this); !r) {
            log::error(kAppTarget, "Failed to open main window", {{"error", r.error().display()}});
        }
    }
    platform::Message m;
    // One wake drains the whole queue, so wakes posted for events already handled find it empty
    // and do nothing. The wake message is handled here and not passed on to the window.
    while (desktop.get_message(m)) {
        if (m.msg == WM_TRAY_DISPATCH) {
            drain();
            continue;
        }
        desktop.dispatch_message(m);
    }
    return desktop.quit_code().value_or(0);
}

// Handlers may queue more events while this loop runs, and those are handled in the same pass.
// NewActivity, for instance, queues a SetActivityCount that is reached before the loop ends. An
// event that always queued itself again would block the window thread.
void TrayApp::drain() {
    while (auto e = dispatcher->pop()) handle_event(std::move(*e));
}

// Takes the event by value so the branches can move strings out of it. An event type without a
// branch is ignored, with no compile error to point it out.
void TrayApp::handle_event(TrayEvent event) {
    namespace te = tray_event;
    // Null when there is no window or it has no popover, so each use below checks it. State is
    // still updated in that case.
    ui::Popover* popover = window ? window->popover() : nullptr;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, te::Core>) {
                namespace r = core::records;
                if (auto* db = std::get_if<r::DbEvent>(&e.event)) {
                    on_entry_change(*db);
                } else if (auto* ss = std::get_if<r::SyncState>(&e.event)) {
                    on_sync_state(*ss);
                } else if (auto* cs = std::get_if<r::ConnectionState>(&e.event)) {
                    on_connection_state(*cs);
                }
            } else if constexpr (std::is_same_v<T, te::Quit>) {
                // Runs on each Quit, while the flag below lets only the first one destroy the
                // window and post the quit message. The flag is set before the window is touched,
                // so a Quit arriving during the teardown does not repeat it.
                server::release(*this);
                if (window && !window_destroyed) {
                    window_destroyed = true;
                    // The icon belongs to the window handle, so it has to go while that handle is
                    // still valid.
                    window->remove_icon();
                    desktop.destroy_window(window->hwnd());
                    desktop.post_quit_message(0);
                }
            } else if constexpr (std::is_same_v<T, te::HidePopover>) {
                if (popover) popover->hide();
            } else if constexpr (std::is_same_v<T, te::OpenMainWindow>) {
                log::info(kAppTarget, "Try opening main window");
                // A desktop application that cannot be started is reported; the tray and its server keep running.
                if (auto r = server::open_main_window(*this); !r) {
                    log::error(kAppTarget, "Failed to open main window", {{"error", r.error().display()}});
                }
                // Queued and not called directly, so the popover hides after the events already
                // waiting, and also when opening failed.
                dispatcher->dispatch(te::HidePopover{});
            } else if constexpr (std::is_same_v<T, te::OpenPreferencesWindow>) {
                if (auto r = server::open_preferences_window(*this); !r) {
                    log::error(kAppTarget, "Failed to open preferences window", {{"error", r.error().display()}});
                }
                dispatcher->dispatch(te::HidePopover{});
            } else if constexpr (std::is_same_v<T, te::ReloadSettings>) {
                // Relayed commands are addressed to the clients, whereas the issued ones further
                // down go to the engine.
                server::relay_command(*this, protocol::command::ReloadSettings{});
            } else if constexpr (std::is_same_v<T, te::CloseCurrentWindow>) {
                server::relay_command(*this, protocol::command::CloseCurrentWindow{});
            } else if constexpr (std::is_same_v<T, te::CloseBrowserView>) {
                server::relay_command(*this, protocol::command::CloseBrowserView{e.id});
            } else if constexpr (std::is_same_v<T, te::SpawnAutoUpdater>) {
                server::relay_command(*this, protocol::command::SpawnAutoUpdater{});
            } else if constexpr (std::is_same_v<T, te::StopServer>) {
                server::stop(*this);
            } else if constexpr (std::is_same_v<T, te::RevealEntry>) {
                server::issue_command(*this, protocol::command::RevealEntry{e.id});
            } else if constexpr (std::is_same_v<T, te::RevealLibrary>) {
                server::issue_command(*this, protocol::command::RevealLibrary{});
            } else if constexpr (std::is_same_v<T, te::RevealLogs>) {
                server::issue_command(*this, protocol::command::RevealLogs{});
            } else if constexpr (std::is_same_v<T, te::LoadThumb>) {
                // The URL is built here, on the window thread, from the current endpoint and image
                // support. The pool thread then works only with its own job and its copy of the
                // dispatcher handle, never with the app.
                server::ThumbJob job{server::thumb_url(file_server_endpoint, e.path, e.width, e.height, webp), e.id};
                pool.execute([job = std::move(job), d = dispatcher] { job.run(*d); });
            } else if constexpr (std::is_same_v<T, te::NewActivity>) {
                log::debug(kAppTarget, "NewActivity " + std::to_string(e.id));
                activities->push(ui::Activity{std::move(e.name), e.id, std::move(e.picture)});
                // The count is fixed when the event is queued: two new entries in a row queue 1
                // and then 2, and the list ends at 2.
                dispatcher->dispatch(te::SetActivityCount{activities->len()});
            } else if constexpr (std::is_same_v<T, te::RemoveActivity>) {
                log::debug(kAppTarget, "RemoveActivity " + std::to_string(e.id));
                activities->remove(e.id);
                // The row count drops at once, so the list is not left asking for a row that no
                // longer exists. Only the repaint is queued.
                if (popover) popover->list().set_item_count(activities->len());
                dispatcher->dispatch(te::RefreshActivityList{});
            } else if constexpr (std::is_same_v<T, te::UpdateActivity>) {
                log::debug(kAppTarget, "UpdateActivity " + std::to_string(e.id));
                (void)activities->update(e.id, std::move(e.name), std::move(e.picture));
                dispatcher->dispatch(te::RefreshActivityList{});
            } else if constexpr (std::is_same_v<T, te::ClearActivityList>) {
                log::debug(kAppTarget, "ClearActivityList");
                activities->clear();
                if (popover) popover->list().set_item_count(0);
                dispatcher->dispatch(te::RefreshActivityList{});
            } else if constexpr (std::is_same_v<T, te::RefreshActivityList>) {
                log::trace(kAppTarget, "RefreshActivityList");
                if (popover) popover->list().redraw();
            } else if constexpr (std::is_same_v<T, te::SetActivityCount>) {
                if (popover) popover->list().set_item_count(e.count);
            } else if constexpr (std::is_same_v<T, te::ThumbLoaded>) {
                log::debug(kAppTarget, "ThumbLoaded " + std::to_string(e.id));
                auto [stored, index] = activities->set_image(e.id, e.bytes);
                // Only the affected row is redrawn. The index is used only when the image was
                // stored.
                if (stored && popover) popover->list().redraw_item(index);
            } else if constexpr (std::is_same_v<T, te::UserUpdated>) {
                if (e.user) {
                    log::debug(kAppTarget, "UserUpdated " + std::to_string(e.user->id) + " " + e.user->name);
                    if (popover) popover->set_user_name(e.user->name);
                } else if (popover) {
                    // Signed out: no name of a signed-out account stays on show.
                    popover->set_user_name("Vellora 用户");
                }
            } else if constexpr (std::is_same_v<T, te::StatusUpdated>) {
                log::debug(kAppTarget, "StatusUpdated");
                if (popover) popover->set_status(e.status);
                // The popover reads the status first, because this move empties it. The value is
                // recorded even without a popover.
                shown_status = std::move(e.status);
            } else if constexpr (std::is_same_v<T, te::App>) {
                if (auto* drag = std::get_if<protocol::app_event::StartDrag>(&e.event)) {
                    server::relay_command(*this, protocol::command::StartDrag{std::move(drag->items), std::move(drag->image)});
                } else if (auto* sc = std::get_if<protocol::app_event::StateChanged>(&e.event)) {
                    // Activities belong to one library, so a new path clears the list. The first
                    // path received counts as a change too, unless it equals the initial one.
                    if (sc->path != library_path) {
                        library_path = sc->path;
                        dispatcher->dispatch(te::ClearActivityList{});
                    }
                    // Set on every state change, even within the same library, so later thumbnail
                    // requests go to the current endpoint.
                    file_server_endpoint = sc->file_server_endpoint;
                    std::optional<TrayUser> next;
                    if (sc->auth) next = TrayUser{sc->auth->account.name, sc->auth->account.user_id};
                    if (next != user) {
                        // The event gets a copy, since the value is moved into the state on the
                        // next line. An unchanged user queues nothing.
                        dispatcher->dispatch(te::UserUpdated{next});
                        user = std::move(next);
                    }
                }
            }
        },
        event);
}

// Calls the handler directly, so the list has changed by the time this returns. Events without an
// entry are skipped.
void TrayApp::on_entry_change(const core::records::DbEvent& event) {
    namespace de = core::records::db_event;
    if (auto* c = std::get_if<de::EntryCreated>(&event)) {
        if (!c->entry) return;
        handle_event(tray_event::NewActivity{c->entry->name, c->entry->id, picture_path(*c->entry)});
    } else if (auto* d = std::get_if<de::EntryDeleted>(&event)) {
        if (!d->entry) return;
        handle_event(tray_event::RemoveActivity{d->entry->id});
    } else if (auto* u = std::get_if<de::EntryUpdated>(&event)) {
        if (!u->entry) return;
        std::optional<std::string> picture;
        // A picture is sent only when a thumbnail first appears. A rename leaves it empty, and
        // without the old entry no change can be detected.
        if (u->old && !u->old->has_thumb && u->entry->has_thumb) picture = picture_path(*u->entry);
        handle_event(tray_event::UpdateActivity{u->entry->name, u->entry->id, std::move(picture)});
    }
}

void TrayApp::on_connection_state(core::records::ConnectionState state) {
    // Repeats are dropped by state, not by text: Failed after Closed still queues the same error
    // again.
    if (state == connection_state) return;
    connection_state = state;
    dispatcher->dispatch(tray_event::StatusUpdated{connection_problem(state) ? TrayStatus::error(kConnectionError)
                                                                             : sync_status});
}

void TrayApp::on_sync_state(const core::records::SyncState& state) {
    // The new status is stored even while the connection is down. The error is then queued again,
    // and the stored status appears once the connection recovers.
    if (!sync_status.update(status_of(state))) return;
    dispatcher->dispatch(tray_event::StatusUpdated{
        connection_problem(connection_state) ? TrayStatus::error(kConnectionError) : sync_status});
}

}  // namespace vellora::tray
