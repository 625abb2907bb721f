// Initialisation, import, settings changes, the event-loop pause and shutdown
// of an open library.
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/file_system.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/db/fe/cache_copies.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/fs/tree_size.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/services.h"
#include "vellora_core/records/library_event.h"

namespace vellora::core::library {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::string_view kLibraryLifecycleTarget = "vellora_core::library";

JobRun run_of(Job job, std::int32_t priority, std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    return JobRun{std::move(job), priority, delay, false, {}};
}

// False when there is no task runner or it refused the request.
bool send_command(const Workers& ctx, std::uint8_t kind, JobRun run) {
    return ctx.scheduler && ctx.scheduler->send_command(kind, std::move(run)).ok();
}

// Sends a request to the syncer worker; the receiver reports a closed channel
// when it could not be delivered.
OneshotReceiver<SyncerReply> syncer_request(const CloudSide& ctx, SyncerCommand kind) {
    auto [tx, rx] = oneshot<SyncerReply>();
    if (ctx.syncer) (void)ctx.syncer->send_request(kind, std::move(tx));
    return std::move(rx);
}

// Copies of creations under way that none of them will place now: a file
// moved in goes back where it was, a copy goes.
void take_back(platform::FileSystem& files, const std::vector<db::fe::CacheCopies::Copy>& copies) {
    for (const auto& c : copies) {
        if (c.back_to) {
            (void)files.rename_noreplace(c.at, *c.back_to);
        } else {
            (void)files.unlink(c.at);
        }
    }
}

}  // namespace

void emit_event(const EventSink& ctx, records::LibraryEvent event) { (void)ctx.emit_event(std::move(event)); }

Result<void, Error> set_status(const Stores& ctx, const EventSink& events, config::LibraryStatus status) {
    if (!ctx.metadata) return err(Error::make(ErrorKind::Keystore));
    VL_TRY(ctx.metadata->write_status(status));
    emit_event(events, records::LibraryEvent{status});
    return {};
}

void Library::initialize() const {
    log::info(kLibraryLifecycleTarget, "Initializing library ...");
    std::lock_guard lifecycle(state_->services->lifecycle_mu);
    if (state_->initialized.load() || state_->services->stopped) return;
    Context& ctx = *state_->context;
    config::LibraryStatus status = config::LibraryStatus::Init;
    if (auto s = ctx.metadata->read_status(); s.ok() && *s) status = **s;

    if (!ctx.config.local_mode()) {
        const bool logged_in = ctx.authenticator && ctx.authenticator->is_logged_in();
        if (status < config::LibraryStatus::FinishImport || !logged_in) {
            log::info(kLibraryLifecycleTarget, "Skip initializing library: not ready");
            return;
        }
        if (ctx.connection) ctx.connection->start();
    }
    // The initialize job starts the pipeline at its end, so that its cloud
    // thumbnail fetch is not raced; without that job the start is now.
    bool initialize_scheduled = false;
    if (status == config::LibraryStatus::FinishImport)
        initialize_scheduled = send_command(ctx, kScheduleUnique, run_of(job::Initialize{}, 1));
    if (ctx.entry_state && !initialize_scheduled) ctx.entry_state->set_started();
    (void)syncer_request(ctx, SyncerCommand::Scan);  // not waited for
    if (ctx.syncer) (void)ctx.syncer->send(SyncerCommand::Resume);
    if (status == config::LibraryStatus::Ready) {
        send_command(ctx, kScheduleUnique, run_of(job::CheckEntryState{}, 1));
        (void)db::kv::set_json_time(ctx.database(), "last_update.folder_counter", db::Time{0});
        send_command(ctx, kScheduleReplace, run_of(job::Periodic{}, 0, 0ms));
        if (ctx.config.shutdown_status() == config::ShutdownStatus::Crashed) {
            log::info(kLibraryLifecycleTarget, "Scheduling HashTreeRebuild ...");
            if (ctx.syncer) (void)ctx.syncer->send_hash_tree(HashTreeEvent::Rebuild{});
        }
    }
    (void)ctx.config.set_shutdown_status(ctx.database(), config::ShutdownStatus::Crashed);
    state_->initialized.store(true);
    log::info(kLibraryLifecycleTarget, "Finish initializing library");
}

bool Library::is_initialized() const { return state_->initialized.load(); }

namespace {

// Who is logged in: the account and the device of the login.
std::optional<std::pair<std::int64_t, std::int64_t>> login_of(const CloudSide& ctx) {
    if (!ctx.authenticator) return std::nullopt;
    auto a = ctx.authenticator->get_auth();
    if (!a) return std::nullopt;
    return std::make_pair(a->account.user_id, a->device.id);
}

}  // namespace

void Library::import() const {
    log::info(kLibraryLifecycleTarget, "Start importing library ...");
    Context& ctx = *state_->context;
    const bool remote = !ctx.config.local_mode();
    const auto login = remote ? login_of(ctx) : std::nullopt;
    // A logout (or another login) while the import ran: the library stays as
    // the logout left it, and the import is run again after the next login.
    auto login_ended = [&] { return login && login_of(ctx) != login; };
    ctx.database().disable_events();
    // A library in local mode stays off the cloud: only its folder is imported.
    if (remote) (void)syncer_request(ctx, SyncerCommand::ImportRemote).recv();
    if (!login_ended()) (void)syncer_request(ctx, SyncerCommand::Import).recv();
    ctx.database().enable_events();
    {
        // Held so that no logout comes between the check and the status.
        std::unique_lock<std::recursive_mutex> account;
        if (remote && ctx.cloud) account = std::unique_lock(ctx.cloud->account_lock());
        if (login_ended()) {
            log::info(kLibraryLifecycleTarget, "Import stopped: the login ended while it ran");
            (void)db::kv::set_json_import_status(ctx.database(), std::string(config::kImportKey), db::ImportStatus{});
            return;
        }
        // The status first: the initialize job reads it when it runs.
        if (auto r = set_status(ctx, ctx, config::LibraryStatus::FinishImport); !r.ok()) {
            log::error(kLibraryLifecycleTarget, "Failed to set library status", {{"error", r.error().log_text()}});
            return;
        }
        send_command(ctx, kScheduleUnique, run_of(job::Initialize{}, 1));
    }
    (void)db::kv::set_json_import_status(ctx.database(), std::string(config::kImportKey), db::ImportStatus{});
}

void Library::shutdown() const {
    log::info(kLibraryLifecycleTarget, "Shutting down ...");
    std::lock_guard lifecycle(state_->services->lifecycle_mu);
    state_->services->stopped = true;
    Context& ctx = *state_->context;
    // The worker's long work (a scan of the whole library, say) stops first,
    // so that it no longer holds up the steps below with its writes.
    if (ctx.syncer) ctx.syncer->begin_stop();
    // Creations under way: what they wrote into the cache folder and did not
    // place yet goes first, as the process may end right after; those placed
    // then finish (bounded) while the databases are still open. Whatever of
    // the first kind was written meanwhile goes too.
    take_back(ctx.files(), ctx.cache_copies->stop());
    take_back(ctx.files(), ctx.cache_copies->wait_ended(10s));
    ctx.metadata->save_now();
    // First, and waited for: the processor's jobs use the databases, stores,
    // runtime and folder that the steps below close.
    if (ctx.entry_state) ctx.entry_state->shutdown();
    std::lock_guard lock(state_->services->mu);
    if (state_->services->runtime_shutdown) {
        (void)state_->services->runtime_shutdown->send(RuntimeStop{});
        state_->services->runtime_shutdown.reset();
    }
    if (ctx.connection) ctx.connection->stop();
    if (auto r = ctx.config.set_shutdown_status(ctx.database(), config::ShutdownStatus::Graceful); !r.ok()) {
        log::error(kLibraryLifecycleTarget, "Failed to record graceful shutdown", {{"error", r.error().log_text()}});
    }
    // The runner first: it waits for its index writes; what its tasks still
    // owe the index is done below, once the last rows are in.
    if (state_->services->task_runner) (void)state_->services->task_runner->stop();
    if (ctx.syncer && ctx.syncer->send(SyncerCommand::Shutdown)) {
        // The final drain reaches the database before the process goes on.
        // Briefly: what it leaves, the next start's scan takes in.
        if (!ctx.syncer->wait_finished(2s)) {
            log::warn(kLibraryLifecycleTarget, "Syncer worker still draining, stopping after the event at hand");
            ctx.syncer->stop_after_current();
            (void)ctx.syncer->wait_finished(std::chrono::hours(1));
        }
    }
    if (state_->services->file_server) state_->services->file_server->stop();
    if (state_->services->fs_watcher) state_->services->fs_watcher->stop();
    if (state_->services->event_loop) state_->services->event_loop->stop();
    // The jobs that changes committed after the runner's stop asked for.
    if (state_->services->task_runner && ctx.scheduler) state_->services->task_runner->keep(ctx.scheduler->take_refused());
    // No service writes entries any more: the index takes what its tasks
    // still owe it (the drain's rows among them), then commits and closes,
    // so that the next start finds it in step with main.db.
    if (state_->services->task_runner) state_->services->task_runner->run_index_tasks();
    if (ctx.search) ctx.search->close();
    std::this_thread::sleep_for(500ms);
    // Whatever the services changed in the key store while stopping is kept too.
    ctx.metadata->save_now();
    // Threads that outlive the stop keep connections open to the process's
    // end, so none of them would copy the WAL into main.db as it closes.
    if (auto r = ctx.database().checkpoint_for_stop(); !r.ok())
        log::warn(kLibraryLifecycleTarget, "Failed to copy the database's journal into its file",
                  {{"error", r.error().log_text()}});
    log::info(kLibraryLifecycleTarget, "Shutdown complete.");
}

void Library::apply_settings(std::optional<std::string> http_proxy, std::optional<std::uint64_t> max_send_speed,
                             std::optional<std::uint64_t> max_recv_speed, bool pin_folders,
                             std::optional<std::string> cache_path, std::uint64_t max_cache_size,
                             std::vector<std::string> ignore_rules) const {
    Context& ctx = *state_->context;
    const stdfs::path old_cache = ctx.config.cache_path();
    const std::vector<std::string> old_ignores = ctx.config.ignores();
    const stdfs::path new_cache = cache_path ? stdfs::path(*cache_path) : ctx.metadata->cache_dir();
    ctx.config.update(http_proxy, max_send_speed, max_recv_speed, pin_folders, new_cache, max_cache_size, ignore_rules);
    const std::vector<std::string> new_ignores = ctx.config.ignores();
    if (new_ignores != old_ignores) {
        // Patterns that do not compile are logged and left out; a set that
        // cannot be built keeps the old rules. The watcher and the fetcher
        // share these rules and see the new set at their next check.
        if (auto r = ctx.ignores.replace_globs(new_ignores); !r.ok()) {
            std::string list;
            for (const auto& g : new_ignores) list += (list.empty() ? "" : ", ") + g;
            log::warn(kLibraryLifecycleTarget, "Failed to update ignore", {{"error", r.error().message()}, {"ignores", "[" + list + "]"}});
        }
    }
    if (new_cache != old_cache) {
        platform::FileSystem& files = ctx.files();
        // A folder not made yet is a fine place for the cache: its missing
        // parents are made for the move, and go again when the move fails.
        std::vector<stdfs::path> made;  // deepest first
        std::optional<std::error_code> unmade;
        if (files.stat(old_cache).ok()) {
            for (stdfs::path p = new_cache.parent_path(); p.has_relative_path() && !files.lstat(p).ok(); p = p.parent_path())
                made.push_back(p);
            for (auto it = made.rbegin(); it != made.rend() && !unmade; ++it) {
                if (auto m = files.mkdir(*it); !m.ok()) unmade = m.error();
            }
        }
        // Never over a file already at the new place: nothing there is lost.
        auto r = unmade ? Result<void, Error>(err(Error::from_io(*unmade)))
                        : api::file_ops::move_path_locked(files, &ctx.ignores, old_cache, new_cache,
                                                          api::file_ops::Overwrite::Never);
        if (!r.ok()) {
            for (const auto& p : made) (void)files.rmdir(p);
            log::warn(kLibraryLifecycleTarget, "FS failed to move cache folder",
                      {{"error", r.error().log_text()},
                       {"old_cache_path", old_cache.string()},
                       {"new_cache_path", new_cache.string()}});
            // The cache is still where it was (a failed move takes back what
            // it moved): the library goes on using it there, not an empty
            // or missing folder.
            ctx.config.update(std::move(http_proxy), max_send_speed, max_recv_speed, pin_folders, old_cache,
                              max_cache_size, ignore_rules);
        }
    }
}

bool Library::is_skipping_events() const {
    std::lock_guard lock(state_->services->mu);
    return state_->services->event_loop && !state_->services->event_loop->enabled();
}

Result<void, Error> Library::skip_events() const {
    std::lock_guard lock(state_->services->mu);
    if (!state_->services->event_loop) return err(Error::make(ErrorKind::ChannelSend));
    return state_->services->event_loop->pause();
}

Result<void, Error> Library::signal_event_loop() const {
    std::lock_guard lock(state_->services->mu);
    if (!state_->services->event_loop) return err(Error::make(ErrorKind::ChannelSend));
    return state_->services->event_loop->resume();
}

std::string Library::file_server_url() const {
    std::lock_guard lock(state_->services->mu);
    return state_->services->file_server_url;
}

Result<std::uint64_t, Error> Library::library_size() const {
    const stdfs::path root = state_->context->metadata->root();
    const stdfs::path meta = state_->context->metadata->meta_dir();
    const stdfs::path cache = state_->context->metadata->cache_dir();
    platform::FileSystem& files = state_->context->files();
    auto items = files.list_dir(root);
    if (!items.ok()) return err(Error::from_io(items.error()));
    std::uint64_t total = 0;
    for (const auto& item : *items) {
        const stdfs::path child = root / item.name;
        if (child == meta || child == cache) continue;
        VL_TRY_ASSIGN(std::uint64_t n, fs::util::tree_size(files, child, fs::util::FileSize::Length));
        total += n;
    }
    VL_TRY_ASSIGN(std::uint64_t trash,
                  fs::util::tree_size(files, state_->context->metadata->trash_dir(), fs::util::FileSize::Length));
    return total + trash;
}

}  // namespace vellora::core::library
