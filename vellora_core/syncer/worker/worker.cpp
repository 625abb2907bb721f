#include "vellora_core/syncer/worker/worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "base/thread_guard.h"
#include "libs/fs_watch/event.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/store.h"
#include "vellora_core/hashtree/sync.h"
#include "vellora_core/hashtree/tree.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/syncer/worker/fs_ops.h"
#include "vellora_core/syncer/worker/handler.h"
#include "vellora_core/syncer/worker/import.h"
#include "vellora_core/syncer/worker/scan.h"

namespace vellora::core::syncer::worker {

namespace {

constexpr std::string_view kWorkerTarget = "vellora_core::syncer::worker";
constexpr std::size_t kFsBatch = 20;
constexpr std::size_t kHashTreeBatch = 50;
constexpr std::size_t kMaxMessagesPerStep = 1000;
constexpr char kPullCursorKey[] = "remote.event.pull_cursor";

enum WorkerPhase : std::uint8_t { Idle = 0, Paused = 1, FsEvents = 2, Push = 3, Pull = 4, HashTree = 5, Shutdown = 6 };

struct WorkerCommand {
    SyncerCommand kind = SyncerCommand::Shutdown;
    std::optional<OneshotSender<SyncerReply>> reply;
};

// What the handle and the thread share besides the channels.
struct WorkerShared {
    mutable std::shared_mutex activity_mu;
    std::uint8_t activity = Idle;
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    std::atomic<bool> stop_after_current{false};
    // Set when the library begins to stop, or with the Shutdown command
    // before the worker reads it: the long work under way (which reads no
    // command) sees it at its next item.
    std::atomic<bool> stopping{false};

    void finish() {
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_all();
    }
};

class WorkerHandle final : public SyncerWorker {
public:
    WorkerHandle(Sender<FsEventPtr> fs, Sender<HashTreeEvent> ht, Sender<WorkerCommand> cmd,
                 std::shared_ptr<WorkerShared> shared)
        : fs_(std::move(fs)), ht_(std::move(ht)), cmd_(std::move(cmd)), shared_(std::move(shared)) {}
    SyncerActivity activity() const override {
        std::shared_lock l(shared_->activity_mu);
        return syncer_activity_of(shared_->activity);
    }
    bool send(SyncerCommand command) override {
        if (command == SyncerCommand::Shutdown) shared_->stopping.store(true);
        return cmd_.send(WorkerCommand{command, std::nullopt}).ok();
    }
    bool send_request(SyncerCommand kind, OneshotSender<SyncerReply> reply) override {
        return cmd_.send(WorkerCommand{kind, std::move(reply)}).ok();
    }
    bool send_hash_tree(HashTreeEvent change) override { return ht_.send(std::move(change)).ok(); }
    bool send_fs_event(FsEventPtr event) override { return fs_.send(std::move(event)).ok(); }
    void store_activity(std::uint8_t byte) override {
        std::unique_lock l(shared_->activity_mu);
        shared_->activity = byte;
    }
    bool wait_finished(std::chrono::milliseconds limit) override {
        std::unique_lock l(shared_->done_mu);
        return shared_->done_cv.wait_for(l, limit, [&] { return shared_->done; });
    }
    void stop_after_current() override { shared_->stop_after_current.store(true); }
    void begin_stop() override { shared_->stopping.store(true); }
    bool stopping() const override { return shared_->stopping.load(); }

private:
    Sender<FsEventPtr> fs_;
    Sender<HashTreeEvent> ht_;
    Sender<WorkerCommand> cmd_;
    std::shared_ptr<WorkerShared> shared_;
};

// The worker's own context names the worker without keeping its channels
// open: when the library lets go of the handle, the worker sees its
// channels close and ends.
class WeakWorker final : public SyncerWorker {
public:
    explicit WeakWorker(std::weak_ptr<SyncerWorker> w) : w_(std::move(w)) {}
    SyncerActivity activity() const override {
        auto s = w_.lock();
        return s ? s->activity() : SyncerActivity::Idle;
    }
    bool send(SyncerCommand c) override {
        auto s = w_.lock();
        return s && s->send(c);
    }
    bool send_request(SyncerCommand k, OneshotSender<SyncerReply> r) override {
        auto s = w_.lock();
        return s && s->send_request(k, std::move(r));
    }
    bool send_hash_tree(HashTreeEvent c) override {
        auto s = w_.lock();
        return s && s->send_hash_tree(std::move(c));
    }
    bool send_fs_event(FsEventPtr e) override {
        auto s = w_.lock();
        return s && s->send_fs_event(std::move(e));
    }
    void store_activity(std::uint8_t b) override {
        if (auto s = w_.lock()) s->store_activity(b);
    }
    void begin_stop() override {
        if (auto s = w_.lock()) s->begin_stop();
    }
    bool stopping() const override {
        auto s = w_.lock();
        return !s || s->stopping();
    }

private:
    std::weak_ptr<SyncerWorker> w_;
};

class WorkerLoop {
public:
    WorkerLoop(Sender<std::uint8_t> activity, Context ctx, Receiver<FsEventPtr> fs, Receiver<HashTreeEvent> ht,
               Receiver<WorkerCommand> cmd, std::shared_ptr<WorkerShared> shared, WorkerOptions options)
        : activity_tx_(std::move(activity)),
          ctx_(std::move(ctx)),
          fs_rx_(std::move(fs)),
          ht_rx_(std::move(ht)),
          cmd_rx_(std::move(cmd)),
          shared_(std::move(shared)),
          options_(std::move(options)),
          lfs_(std::make_unique<LibraryFs>(ctx_, ctx_, ctx_)) {
        if (!options_.remote) options_.remote = std::make_shared<RemoteSteps>();
    }

    void run() {
        if (!open_hash_tree()) return;
        auto stored = db::kv::get_i64(ctx_.database(), kPullCursorKey);
        if (!stored.ok()) {
            log::error(kWorkerTarget, "load pull cursor failed", {{"error", stored.error().log_text()}});
            return;
        }
        if (*stored) cursor_ = **stored;
        saved_cursor_ = cursor_;
        seen_lost_ = ctx_.database().lost_commits();
        log::info(kWorkerTarget, "Start syncing loop ...");
        for (;;) {
            switch (phase_) {
                case Idle:
                case Paused: receive(options_.idle_wait); break;
                case FsEvents:
                    if (handle_fs_events()) enter(Push);
                    break;
                case Push: push_turn(); break;
                case Pull: pull_turn(); break;
                case HashTree: hash_tree_turn(); break;
                default: break;
            }
            if (phase_ == Shutdown) break;
            if (phase_ == Idle) catch_up_when_due();
            receive((phase_ == Idle || phase_ == Paused) ? options_.after_idle_wait : options_.turn_wait);
            if (phase_ == Shutdown) break;
        }
        final_drain();
    }

private:
    // The tree lives in "hashtree.db" of the database folder. It is derived
    // data, so the worker and the file events it carries never stop for it:
    // without that file the tree is kept in memory, and a tree found empty
    // where the library had a complete one is rebuilt first.
    bool open_hash_tree() {
        std::filesystem::path path = ":memory:";
        if (ctx_.metadata) path = ctx_.metadata->database_dir() / "hashtree.db";
        auto store = hashtree::HashTreeStore::open(path, ctx_.files());
        if (!store.ok()) {
            log::error(kWorkerTarget, "Error open hashtree database: " + store.error().log_text());
            store = hashtree::HashTreeStore::open(":memory:", ctx_.files());
            if (!store.ok()) return false;
        }
        tree_ = std::make_unique<hashtree::HashTree>(std::move(*store));
        auto version = db::kv::get_i64(ctx_.database(), hashtree::syncer::kHashTreeVersionKey);
        if (!tree_->is_ready() && version.ok() && *version == hashtree::syncer::kHashTreeVersion) {
            log::warn(kWorkerTarget, "Hash tree found empty, rebuilding it");
            ht_queue_.push_back(HashTreeEvent::Rebuild{});
        }
        return true;
    }

    bool connected() const {
        return ctx_.connection && ctx_.connection->state() == records::ConnectionState::Connected && ctx_.can_upload();
    }

    void report(std::uint8_t p) {
        if (activity_ == p) return;
        activity_ = p;
        (void)activity_tx_.send(p);
    }
    void go_idle_activity() {
        if (activity_ != Idle) {
            activity_ = Idle;
            (void)activity_tx_.send(Idle);
        }
    }
    void enter(std::uint8_t p) {
        phase_ = p;
        go_idle_activity();
    }
    void end_cycle() {
        phase_ = next_ ? *next_ : static_cast<std::uint8_t>(Idle);
        next_.reset();
        go_idle_activity();
    }

    void save_cursor() {
        if (cursor_ == saved_cursor_) return;  // nothing new to keep
        if (auto r = options_.remote->save_cursor(ctx_, cursor_); !r.ok()) {
            log::error(kWorkerTarget, "Failed to save pull cursor", {{"error", r.error().log_text()}});
        } else {
            saved_cursor_ = cursor_;
        }
    }

    void reply(std::optional<OneshotSender<SyncerReply>>& r, std::optional<std::string> failure) {
        if (r) (void)r->send(SyncerReply{std::move(failure)});
        r.reset();
    }

    void run_scan(std::optional<OneshotSender<SyncerReply>>& r) {
        std::optional<std::string> failure;
        bool held_back = false;
        bool refused = false;
        handler::RefusedPaths unread;
        auto s = scan::scan_library(ctx_, lfs_->fs(), &held_back, &refused, &unread);
        note_refused(unread);
        // What it could not take in for want of a resource waits for the catch-up scan.
        if (held_back) held_back_ = true;
        // Changes the watcher could not read wait for a scan that reads every folder.
        if (unreadable_seen_) {
            if (refused || !s.ok()) {
                unread_back_ = true;
            } else {
                unreadable_seen_ = false;
            }
        }
        if (!s.ok()) {
            log::error(kWorkerTarget, "FS scan failed", {{"error", s.error().log_text()}});
            failure = s.error().message();
            // Mostly a folder that moved or went away while it was scanned:
            // once the notices of that change are applied, another scan takes
            // in what this one could not reach. A lasting fault stops it.
            if (s.error().kind() == ErrorKind::Io && scan_retries_ < kScanRetries) {
                ++scan_retries_;
                scan_again_ = true;
            }
        } else {
            scan_retries_ = 0;
        }
        reply(r, std::move(failure));
    }

    void apply(WorkerCommand c) {
        switch (c.kind) {
            case SyncerCommand::Shutdown:
                log::info(kWorkerTarget, "Syncer worker is shutting down");
                phase_ = Shutdown;
                break;
            case SyncerCommand::Pause:
                log::info(kWorkerTarget, "Syncer worker is paused");
                next_ = phase_;
                phase_ = Paused;
                break;
            case SyncerCommand::Resume:
                log::info(kWorkerTarget, "Syncer worker is resumed");
                phase_ = next_ ? *next_ : static_cast<std::uint8_t>(FsEvents);
                next_.reset();
                break;
            case SyncerCommand::SyncNow:
                pull_pending_ = true;
                if (phase_ == Idle) {
                    phase_ = FsEvents;
                } else {
                    next_ = FsEvents;
                }
                break;
            case SyncerCommand::Scan: run_scan(c.reply); break;
            case SyncerCommand::Import: {
                std::optional<std::string> failure;
                if (auto r = import::import_library(ctx_, lfs_->fs()); !r.ok()) {
                    // One cut short by the library's stop is no failure of the import: it goes on at the next start.
                    if (shared_->stopping.load())
                        log::info(kWorkerTarget, "FS import stopped", {{"error", r.error().log_text()}});
                    else
                        log::error(kWorkerTarget, "FS import failed", {{"error", r.error().log_text()}});
                    failure = r.error().message();
                }
                reply(c.reply, std::move(failure));
                break;
            }
            case SyncerCommand::ImportRemote: {
                std::optional<std::string> failure;
                // The cursor as it stood before the import: events logged
                // while it runs may be missing from what it read, and are pulled after it.
                auto latest = options_.remote->get_latest_cursor(ctx_);
                if (auto r = options_.remote->import_library(ctx_, ctx_); !r.ok()) {
                    log::error(kWorkerTarget, "Failed to import remote", {{"error", r.error().log_text()}});
                    failure = r.error().message();
                } else if (latest.ok()) {
                    log::info(kWorkerTarget, "Import remote successfully");
                    const std::int64_t c2 = latest->value_or(1);
                    if (c2 != -1 && c2 != cursor_) {
                        cursor_ = c2;
                        save_cursor();
                    }
                }
                reply(c.reply, std::move(failure));
                break;
            }
            case SyncerCommand::Push: push_pending_ = true; break;
            case SyncerCommand::Pull: pull_pending_ = true; break;
            case SyncerCommand::HashTreeSync:
                if (ht_step_ == 0) ht_step_ = 1;
                break;
            case SyncerCommand::RemoteHashTreeChanged:
                if (ht_step_ == 0 || ht_step_ == 2) ht_step_ = 3;
                break;
        }
    }

    // Drains the inputs until `wait` passes in silence; never longer than
    // twice the wait or 1,000 messages, so a steady stream cannot starve the turns.
    void receive(std::chrono::milliseconds wait) {
        const auto limit = std::chrono::steady_clock::now() + 2 * wait;
        for (std::size_t n = 0; n < kMaxMessagesPerStep; ++n) {
            std::vector<const Waitable*> open;
            std::vector<int> which;
            if (!fs_closed_) open.push_back(&fs_rx_), which.push_back(0);
            if (!ht_closed_) open.push_back(&ht_rx_), which.push_back(1);
            if (!cmd_closed_) open.push_back(&cmd_rx_), which.push_back(2);
            const auto now = std::chrono::steady_clock::now();
            if (now >= limit) break;
            if (open.empty()) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, limit - now));
                break;
            }
            auto ready = wait_any(std::span<const Waitable* const>(open.data(), open.size()), std::min(now + wait, limit));
            if (!ready.ok()) break;
            switch (which[*ready]) {
                case 0: {
                    auto e = fs_rx_.try_recv();
                    if (e.ok()) {
                        if (*e) fs_queue_.push_back(std::move(*e));
                    } else if (e.error().kind == RecvErrorKind::disconnected) {
                        fs_closed_ = true;
                    }
                    break;
                }
                case 1: {
                    auto e = ht_rx_.try_recv();
                    if (e.ok()) {
                        ht_queue_.push_back(std::move(*e));
                    } else if (e.error().kind == RecvErrorKind::disconnected) {
                        ht_closed_ = true;
                    }
                    break;
                }
                default: {
                    auto e = cmd_rx_.try_recv();
                    if (e.ok()) {
                        apply(std::move(*e));
                    } else if (e.error().kind == RecvErrorKind::disconnected) {
                        cmd_closed_ = true;  // nobody can send Shutdown any more: that is a stop
                        phase_ = Shutdown;
                    }
                    break;
                }
            }
            if (phase_ == Shutdown) return;
        }
        if (phase_ != Idle) return;
        go_idle_activity();
        ctx_.update_sync_state();
        if (push_pending_ || pull_pending_ || ht_step_ == 1 || ht_step_ == 3 || !fs_queue_.empty() || !ht_queue_.empty())
            phase_ = FsEvents;
    }

    bool handle_fs_events() {
        bool rescan = false;
        for (std::size_t i = 0; i < kFsBatch; ++i) {
            if (fs_queue_.empty()) {
                fs_queue_.shrink_to_fit();
                const bool again = scan_again_;
                scan_again_ = false;
                if (rescan) {
                    scan_after_loss();
                } else if (again) {
                    scan_unasked("FS scan did not finish, scanning the library again");
                }
                return true;
            }
            if (shared_->stop_after_current.load() && phase_ == Shutdown) {
                fs_queue_.clear();
                return true;
            }
            FsEventPtr e = std::move(fs_queue_.front());
            fs_queue_.pop_front();
            report(FsEvents);
            if (e->event.kind == fs_watch::FsEvent::Kind::Error) {
                // Paths that could not be read are scanned for once they read
                // again, which a scan now would not see.
                if (e->event.error && e->event.error->kind == fs_watch::ErrorKind::Io) {
                    unreadable_seen_ = true;
                    unread_back_ = true;
                } else {
                    rescan = true;
                }
            }
            const fs_watch::FsEvent* event = &e->event;
            std::optional<fs_watch::FsEvent> retried;
            if (event->kind == fs_watch::FsEvent::Kind::ChangeMetadata) {
                if (auto it = refused_.find(event->at); it != refused_.end()) {
                    const std::optional<std::int64_t> spared = it->second;
                    refused_.erase(it);
                    if (refused_.empty()) refused_full_told_ = false;
                    if (take_in_opened(event->at, spared)) continue;
                    log::info(kWorkerTarget, "FS attributes changed on a file the program was refused, reading it again",
                              {{"path", event->at.string()}});
                    retried = fs_watch::FsEvent::make(fs_watch::FsEvent::Kind::WriteFile, event->at);
                    event = &*retried;
                }
            }
            const auto left = follow_refused(*event);
            std::vector<std::int64_t> out_of_step;
            handler::RefusedPaths unread;
            auto handled = handler::handle_fs_event(ctx_, lfs_->fs(), *event, &out_of_step, &unread);
            note_refused(unread);
            if (!handled.ok()) {
                // A path closed to the program is no failure of ours: it is
                // taken in once its mode opens it.
                log::emit(kWorkerTarget, handler::refused_reading(handled.error()) ? log::Level::warn : log::Level::error,
                          "Failed to handle FS event", {{"error", handled.error().log_text()}, {"event", event->debug()}});
                if (handler::held_back_by_resources(handled.error())) held_back_ = true;
                if (handler::refused_reading(handled.error())) note_unread(*event);
            }
            for (const auto& [path, spared] : left) settle_refused(path, spared);
            if (handler::walk_cut_short(ctx_, e->event)) rescan = true;
            note_moved_folder(*e);
            for (std::int64_t id : out_of_step) scan_when_settled(id);
        }
        if (rescan) scan_after_loss();
        return false;
    }

    // A file the system refused the program when its notice came waits for
    // the change of attributes that opens it; no other notice tells of it.
    void note_unread(const fs_watch::FsEvent& n) {
        using K = fs_watch::FsEvent::Kind;
        if (n.kind == K::CreateFile || n.kind == K::WriteFile || n.kind == K::ContinuousWriteFile)
            remember_refused(n.at, std::nullopt);
        else if (n.kind == K::RenameFile && !n.to.empty())
            remember_refused(n.to, std::nullopt);
    }
    // The same for the files and folders a scan or a folder's walk was
    // refused, under the names the watcher gives them (the library's root
    // as the disk resolves it).
    void note_refused(const handler::RefusedPaths& paths) {
        for (const auto& item : paths.items) {
            auto real = ctx_.files().real_path(item.path);
            remember_refused(real.ok() ? *real : item.path, item.spared);
        }
        if (paths.dropped) refused_full(paths.dropped);
    }
    // Up to the same bound as each list: past it, what a path holds waits for
    // the next start's scan, and an entry spared for it stays as it is till then.
    void remember_refused(const std::filesystem::path& path, std::optional<std::int64_t> spared) {
        if (auto it = refused_.find(path); it != refused_.end()) {
            if (spared) it->second = spared;
            return;
        }
        if (refused_.size() >= std::min(options_.most_refused, handler::RefusedPaths::kMostKept)) return refused_full(1);
        refused_.emplace(path, spared);
    }
    void refused_full(std::size_t dropped) {
        if (refused_full_told_) return;
        refused_full_told_ = true;
        log::warn(kWorkerTarget, "FS too many paths the program was refused to follow, the rest wait for the next start's scan",
                  {{"kept", static_cast<std::uint64_t>(refused_.size())}, {"dropped", static_cast<std::uint64_t>(dropped)}});
    }
    // A refused path whose attributes changed. A folder is scanned, its
    // items never compared; a file that may be a known entry's, moved while
    // it was closed, gets the scan's rules; false for any other file, which
    // is read again as a write.
    bool take_in_opened(const std::filesystem::path& at, std::optional<std::int64_t> spared) {
        if (auto st = ctx_.files().lstat(at); st.ok() && st->is_dir()) {
            auto p = paths::AbsPath::try_from_path(at);
            if (!p.ok()) return false;
            // A folder with no entry is taken in as a new one.
            auto f = fs::path::folder_by_path(ctx_.store, *p);
            if (!f.ok() || !*f) return false;
            log::info(kWorkerTarget, "FS attributes changed on a folder the program was refused, scanning it",
                      {{"path", at.string()}});
            handler::RefusedPaths unread;
            if (auto r = scan::scan_folder(ctx_, lfs_->fs(), (*f)->entry.id, &unread); !r.ok())
                log::error(kWorkerTarget, "FS scan failed", {{"error", r.error().log_text()}});
            note_refused(unread);
            return true;
        }
        return settle_refused(at, spared);
    }
    bool settle_refused(const std::filesystem::path& at, std::optional<std::int64_t> spared) {
        handler::RefusedPaths unread;
        auto r = scan::settle_refused_file(ctx_, lfs_->fs(), at, spared, &unread);
        if (!r.ok()) log::error(kWorkerTarget, "FS scan failed", {{"error", r.error().log_text()}});
        note_refused(unread);
        return r.ok() && *r;
    }
    // Refused paths removed or renamed before they were opened: they follow
    // a rename, their folder's too; those removed are forgotten, and the
    // entries spared for them are returned, to be settled once the removal
    // is applied.
    std::vector<std::pair<std::filesystem::path, std::int64_t>> follow_refused(const fs_watch::FsEvent& n) {
        using K = fs_watch::FsEvent::Kind;
        std::vector<std::pair<std::filesystem::path, std::int64_t>> left;
        const bool folder = n.kind == K::RemoveFolder || n.kind == K::RenameFolder;
        if (refused_.empty() || (!folder && n.kind != K::RemoveFile && n.kind != K::RenameFile)) return left;
        const bool renamed = (n.kind == K::RenameFile || n.kind == K::RenameFolder) && !n.to.empty();
        // The path itself, and after it in the order of paths, all below it.
        std::vector<std::pair<std::filesystem::path, std::optional<std::int64_t>>> taken;
        for (auto it = refused_.lower_bound(n.at); it != refused_.end() && fs_watch::below_or_same(it->first, n.at);) {
            if (!folder && it->first != n.at) break;
            taken.emplace_back(it->first, it->second);
            it = refused_.erase(it);
        }
        for (auto& [path, spared] : taken) {
            if (renamed) {
                const std::filesystem::path rest = path.lexically_relative(n.at);
                refused_.emplace(rest == "." ? n.to : n.to / rest, spared);
            } else if (spared) {
                left.emplace_back(std::move(path), *spared);
            }
        }
        if (refused_.empty()) refused_full_told_ = false;
        return left;
    }

    // Notices were lost: the library is brought into step by one scan.
    void scan_after_loss() { scan_unasked("FS watcher lost notices, scanning the library"); }

    // A scan nobody asked for and nobody waits on.
    void scan_unasked(const char* why) {
        log::warn(kWorkerTarget, why);
        std::optional<OneshotSender<SyncerReply>> none;
        run_scan(none);
    }

    // Notices of changes under a folder that was renamed in the same moment
    // name paths the library did not know yet when they came (a file removed
    // under the folder's new name), or no longer knows (removed under the old
    // name of a folder the program moved): they are lost, so the folder's
    // tree is scanned once the notices have settled.
    void note_moved_folder(const FsEvent& e) {
        const fs_watch::FsEvent& n = e.event;
        const bool renamed = n.kind == fs_watch::FsEvent::Kind::RenameFolder && !n.to.empty();
        const bool moved = e.moved_by_program && n.kind == fs_watch::FsEvent::Kind::CreateFolder;
        if (!renamed && !moved) return;
        auto at = paths::AbsPath::try_from_path(renamed ? n.to : n.at);
        if (!at.ok()) return;
        if (auto f = fs::path::folder_by_path(ctx_.store, *at); f.ok() && *f) scan_when_settled((*f)->entry.id);
    }

    // The folder's tree is scanned once the notices have settled.
    void scan_when_settled(std::int64_t folder_id) {
        moved_folders_.insert(folder_id);
        // The wait starts again with each one, so that the last one's
        // notices have settled too.
        const auto at_least = std::chrono::steady_clock::now() + options_.catch_up_wait;
        if (!catch_up_at_ || *catch_up_at_ < at_least) catch_up_at_ = at_least;
    }

    // A transaction of main.db was lost (its COMMIT failed, the disk full,
    // say, or another program kept the file locked past the busy wait), an
    // event could not be handled for want of descriptors, memory or a
    // working disk, or changed paths could not be read: the changes on disk
    // get no notice again, so a scan takes them in once it is due; a scan
    // that loses transactions too, or is held back itself, is tried again
    // later, up to 5 minutes apart. Folders that moved are scanned when
    // the same time comes (the whole library's scan takes them in too).
    void catch_up_when_due() {
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t lost = ctx_.database().lost_commits(); lost != seen_lost_) {
            seen_lost_ = lost;
            if (!catch_up_at_) catch_up_at_ = now + catch_up_wait_;
            lost_seen_ = true;
        }
        if (std::exchange(held_back_, false)) {
            if (!catch_up_at_) catch_up_at_ = now + catch_up_wait_;
            lost_seen_ = true;
        }
        if (std::exchange(unread_back_, false)) {
            if (!catch_up_at_) catch_up_at_ = now + catch_up_wait_;
            unread_due_ = true;
        }
        if (!catch_up_at_ || now < *catch_up_at_) return;
        catch_up_at_.reset();
        std::set<std::int64_t> folders = std::exchange(moved_folders_, {});
        const bool lost_due = std::exchange(lost_seen_, false);
        const bool unread_due = std::exchange(unread_due_, false);
        if (!lost_due && !unread_due) {
            for (std::int64_t id : folders) {
                handler::RefusedPaths unread;
                if (auto r = scan::scan_folder(ctx_, lfs_->fs(), id, &unread); !r.ok())
                    log::error(kWorkerTarget, "FS scan failed", {{"error", r.error().log_text()}});
                note_refused(unread);
            }
            return;
        }
        scan_unasked(!unread_due ? "Changes on disk could not be stored, scanning the library again"
                     : !lost_due ? "Changes on disk could not be read, scanning the library again"
                                 : "Changes on disk could not be read or stored, scanning the library again");
        const bool held_back = std::exchange(held_back_, false);
        const bool unread_back = std::exchange(unread_back_, false);
        if (const std::uint64_t lost = ctx_.database().lost_commits(); lost != seen_lost_ || held_back || unread_back) {
            lost_seen_ = lost != seen_lost_ || held_back;
            unread_due_ = unread_back;
            seen_lost_ = lost;
            catch_up_wait_ = std::min<std::chrono::milliseconds>(2 * catch_up_wait_, std::chrono::minutes(5));
            catch_up_at_ = std::chrono::steady_clock::now() + catch_up_wait_;
        } else {
            catch_up_wait_ = options_.catch_up_wait;
        }
    }

    // Up to 50 queued events a cycle; true once the queue is empty.
    bool handle_hash_tree_events() {
        return hashtree::syncer::feed_cycle(ht_queue_, kHashTreeBatch, [&](const HashTreeEvent& e) {
            return options_.remote->handle_hash_tree_event(ctx_, *tree_, e);
        });
    }

    void push_turn() {
        if (connected() && push_pending_) {
            report(Push);
            auto r = options_.remote->push_events(ctx_, ctx_, 50);
            if (r.ok() && *r > 49) return;  // more may be waiting
            if (r.ok()) {
                push_pending_ = false;
            } else {
                log::error(kWorkerTarget, "Failed to push remote events", {{"error", r.error().log_text()}});
            }
        }
        enter(Pull);
    }

    void pull_turn() {
        if (connected() && pull_pending_) {
            report(Pull);
            auto r = options_.remote->pull_events(ctx_, cursor_, 100);
            if (options_.remote->take_hash_tree_needed() && (ht_step_ == 0 || ht_step_ == 2)) ht_step_ = 1;
            if (!r.ok()) {
                log::error(kWorkerTarget, "Failed to pull remote events", {{"error", r.error().log_text()}});
                if (ht_step_ == 0 || ht_step_ == 2) ht_step_ = 1;
                pull_pending_ = false;
            } else if (r->cursor == cursor_) {
                pull_pending_ = false;
            } else if (r->cursor != -1) {
                cursor_ = r->cursor;
                save_cursor();
                // Only a page that brought events may have more behind it. A
                // cursor moved on an empty page is pulled from at the next
                // cycle: a cloud that keeps moving it cannot hold the worker here.
                if (r->events) return;
            }
            // -1: the pull ends for this cycle (no spinning on it).
        }
        enter(HashTree);
    }

    void hash_tree_turn() {
        if (!handle_hash_tree_events()) return;
        if (!connected() || ht_step_ == 0 || ht_step_ == 2) return end_cycle();
        if (ht_step_ == 1) {
            auto r = options_.remote->update_remote_hash_tree(ctx_, ctx_);
            if (r.ok()) {
                ht_step_ = 2;
                return end_cycle();
            }
            // The request stays for the next cycle; this one ends, so a cloud
            // that keeps failing is not asked again at once.
            log::error(kWorkerTarget, "Failed to update remote hashtree", {{"error", r.error().log_text()}});
            return end_cycle();
        }
        report(HashTree);
        // As for the import: events logged during the sync are pulled after it.
        auto latest = options_.remote->get_latest_cursor(ctx_);
        if (auto r = options_.remote->sync_hash_tree(ctx_, *tree_); r.ok()) {
            if (latest.ok()) {
                log::info(kWorkerTarget, "Hashtree sync successfully");
                if (*latest && **latest != -1 && **latest != cursor_) {
                    cursor_ = **latest;
                    save_cursor();
                }
            }
        } else {
            log::error(kWorkerTarget, "Failed to sync hashtree", {{"error", r.error().log_text()}});
        }
        ht_step_ = 0;
        end_cycle();
    }

    void final_drain() {
        save_cursor();
        while (!handle_fs_events()) {
        }
        while (!shared_->stop_after_current.load() && !handle_hash_tree_events()) {
        }
        if (!ht_queue_.empty()) leave_tree_for_rebuild();
        log::info(kWorkerTarget, "Finish syncing loop ...");
    }

    // Changes the tree was not fed: an empty tree is rebuilt from the
    // database at the next start, where one left behind would stay out of step.
    void leave_tree_for_rebuild() {
        log::warn(kWorkerTarget, "Hash tree left behind by the stop, emptied for a rebuild at the next start",
                  {{"events", static_cast<std::uint64_t>(ht_queue_.size())}});
        ht_queue_.clear();
        if (auto r = tree_->store()->clear(); !r.ok())
            log::error(kWorkerTarget, "Failed to empty the hash tree", {{"error", r.error().log_text()}});
    }

    Sender<std::uint8_t> activity_tx_;
    Context ctx_;
    Receiver<FsEventPtr> fs_rx_;
    Receiver<HashTreeEvent> ht_rx_;
    Receiver<WorkerCommand> cmd_rx_;
    bool fs_closed_ = false, ht_closed_ = false, cmd_closed_ = false;
    std::shared_ptr<WorkerShared> shared_;
    WorkerOptions options_;
    std::unique_ptr<LibraryFs> lfs_;
    // A failed scan runs again once the queued notices are applied, at most
    // kScanRetries times in a row.
    static constexpr int kScanRetries = 2;
    int scan_retries_ = 0;
    bool scan_again_ = false;
    // Lost transactions seen so far; when the scan after them is due, and
    // the wait before the next one.
    std::uint64_t seen_lost_ = 0;
    std::optional<std::chrono::steady_clock::time_point> catch_up_at_;
    bool lost_seen_ = false;
    // An event failed for want of a resource since the last look.
    bool held_back_ = false;
    // The watcher could not read changed paths, and no scan has read every folder since.
    bool unreadable_seen_ = false;
    // Since the last look, paths could not be read (by the watcher, or a
    // scan passed a folder over); a scan for them is due.
    bool unread_back_ = false;
    bool unread_due_ = false;
    // Files and folders whose notice or walk could not take them in because
    // the system refused the program reading them, as the notices name them,
    // with the entry a scan spared for each; at most RefusedPaths::kMostKept.
    std::map<std::filesystem::path, std::optional<std::int64_t>> refused_;
    bool refused_full_told_ = false;
    std::set<std::int64_t> moved_folders_;
    std::chrono::milliseconds catch_up_wait_ = options_.catch_up_wait;
    std::deque<FsEventPtr> fs_queue_;
    std::deque<HashTreeEvent> ht_queue_;
    std::unique_ptr<hashtree::HashTree> tree_;
    std::int64_t cursor_ = -1;
    std::int64_t saved_cursor_ = -1;
    bool push_pending_ = true;
    bool pull_pending_ = true;
    int ht_step_ = 0;
    std::uint8_t phase_ = Idle;
    std::uint8_t activity_ = Idle;
    std::optional<std::uint8_t> next_;
};

}  // namespace

std::shared_ptr<SyncerWorker> start(Sender<std::uint8_t> activity, const Context& ctx, WorkerOptions options) {
    log::info(kWorkerTarget, "Starting Syncer worker ...");
    auto [fs_tx, fs_rx] = Channel<FsEventPtr>::unbounded();
    auto [ht_tx, ht_rx] = Channel<HashTreeEvent>::unbounded();
    auto [cmd_tx, cmd_rx] = Channel<WorkerCommand>::unbounded();
    auto shared = std::make_shared<WorkerShared>();
    auto handle = std::make_shared<WorkerHandle>(std::move(fs_tx), std::move(ht_tx), std::move(cmd_tx), shared);
    Context copy = ctx;
    copy.syncer = std::make_shared<WeakWorker>(handle);
    auto loop = std::make_shared<WorkerLoop>(std::move(activity), std::move(copy), std::move(fs_rx), std::move(ht_rx),
                                             std::move(cmd_rx), shared, std::move(options));
    try {
        std::thread t = thread::spawn("syncer-worker", [loop, shared]() mutable {
            thread::run_guarded([&] { loop->run(); });
            loop.reset();  // the context copy goes before anyone is told
            shared->finish();
        });
        t.detach();
    } catch (const std::exception& e) {
        log::error(kWorkerTarget, "Failed to start syncer worker", {{"error", e.what()}});
        shared->finish();
        return nullptr;
    }
    return handle;
}

}  // namespace vellora::core::syncer::worker
