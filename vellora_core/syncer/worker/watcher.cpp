/*
 * Keeps a debouncer running on a thread of its own and turns its batches into single events on the
 * caller's channel. start_watcher holds its caller until the thread has set up the watch or given
 * up; the thread then loops on two channels, batches and stop. The debouncer asks LibraryPathInfo
 * what a path is in the entry store and on disk. The thread owns the debouncer and lends it out
 * through an atomic pointer, which other threads use only while holding one mutex. Stopping sends
 * one message and joins the thread.
 */
#include "vellora_core/syncer/worker/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/thread_guard.h"
#include "libs/paths/paths.h"
#include "platform/file_info.h"
#include "vellora_core/fs/entry_file.h"

namespace vellora::core::syncer {

namespace {

constexpr std::string_view kWatcherTarget = "vellora_core::fs::watcher";
namespace stdfs = std::filesystem;

std::optional<stdfs::path> watcher_canonical(platform::FileSystem& files, const stdfs::path& p) {
    auto c = files.real_path(p);
    if (!c.ok()) return std::nullopt;
    return std::move(c).value();
}

// A path below `from` with that prefix replaced by `to`.
stdfs::path watcher_rebase(const stdfs::path& p, const stdfs::path& from, const stdfs::path& to) {
    if (from == to || p.empty()) return p;
    auto pi = p.begin();
    // Compares whole components, not characters. With `from` /mnt/d/lib and `to` /home/lib,
    // /mnt/d/lib/a.txt becomes /home/lib/a.txt, while /mnt/d/library/a.txt differs at its fourth
    // component and comes back unchanged. A path equal to `from` becomes `to` itself.
    for (auto f = from.begin(); f != from.end(); ++f, ++pi) {
        if (pi == p.end() || *pi != *f) return p;
    }
    stdfs::path out = to;
    for (; pi != p.end(); ++pi) out /= *pi;
    return out;
}

}  // namespace

LibraryPathInfo::LibraryPathInfo(db::fe::FeStore store, std::optional<std::uint64_t> root_index,
                                 std::shared_ptr<platform::FileSystem> files)
    : store_(std::move(store)), root_index_(root_index), files_(std::move(files)) {}

// Tries the root, then folders, then entries. A path that is unknown, cannot be looked up or has
// no inode recorded gives nullopt, since PathInfo needs a file index.
std::optional<fs_watch::PathInfo> LibraryPathInfo::info_in_library(const stdfs::path& path) {
    auto abs = paths::AbsPath::try_from_path(path);
    if (!abs.ok()) return std::nullopt;
    using PK = fs_watch::PathInfo::Kind;
    if (*abs == store_.root_path.as_abs_path()) {
        // The root row usually records no inode: the one read at the start stands in.
        auto root = store_.cache->get(db::ROOT_ID);
        std::optional<std::uint64_t> idx = root_index_;
        // An inode in the root row wins over the index read at the start; with neither, the root
        // has no info.
        if (root && root->entry.inode) idx = static_cast<std::uint64_t>(*root->entry.inode);
        if (!idx) return std::nullopt;
        return fs_watch::PathInfo{PK::Folder, root ? root->entry.created_at : db::DateTime{}, *idx, {}, {}};
    }
    auto folder = fs::path::folder_by_path(store_, *abs);
    if (folder.ok() && *folder) {
        // A known folder without an inode ends the search here; the entry lookup below is not
        // tried.
        if (!(*folder)->entry.inode) return std::nullopt;
        const auto& e = (*folder)->entry;
        return fs_watch::PathInfo{PK::Folder, e.created_at, static_cast<std::uint64_t>(*e.inode), {}, {}};
    }
    auto entry = fs::path::entry_by_path(store_, *abs);
    if (!entry.ok() || !*entry || !(*entry)->inode) return std::nullopt;
    const auto& e = **entry;
    return fs_watch::PathInfo{e.kind == db::EntryKind::Folder ? PK::Folder : PK::File, e.created_at,
                              static_cast<std::uint64_t>(*e.inode), e.size, e.mtime};
}

std::optional<fs_watch::PathInfo> LibraryPathInfo::info_on_disk(const stdfs::path& path) {
    // Links are never followed by event handling: a link is neither file nor folder here.
    auto lst = files_->lstat(path);
    if (!lst.ok() || lst->is_symlink()) return std::nullopt;
    // A path written otherwise than the name on disk gets none.
    auto canon = watcher_canonical(*files_, path);
    if (!canon) return std::nullopt;
    auto a = path.begin();
    auto b = canon->begin();
    // Components must match exactly. Where the disk ignores case, /lib/A.txt asked for a file
    // stored as /lib/a.txt fails at the last one; a path leading through a linked folder fails as
    // well.
    for (; a != path.end() && b != canon->end(); ++a, ++b) {
        if (a->native() != b->native()) return std::nullopt;
    }
    auto st = files_->stat(path);
    if (!st.ok()) return std::nullopt;
    using PK = fs_watch::PathInfo::Kind;
    // Not every file system records a creation time; the modification time then takes its place.
    const auto when = st->created ? *st->created : st->modified;
    if (lst->is_dir()) return fs_watch::PathInfo{PK::Folder, when, st->inode, {}, {}};
    // Sockets, pipes and devices get no info.
    if (!lst->is_regular()) return std::nullopt;
    // The cast drops the fraction: 1.9996 s becomes 1999 ms. Only files carry a size and this
    // time; folders leave both empty.
    const auto mtime_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(st->modified.time_since_epoch()).count();
    return fs_watch::PathInfo{PK::File, when, st->inode, static_cast<std::int64_t>(st->size), mtime_ms};
}

void LibraryPathInfo::on_event(const fs_watch::FsEvent& event) {
    log::trace(kWatcherTarget, "FS event: " + event.debug());
}

class LibraryWatcher final : public FsWatcher {
public:
    LibraryWatcher(Sender<fs_watch::Unit> stop, std::shared_ptr<std::atomic<fs_watch::Debouncer*>> live)
        : stop_(std::move(stop)), live_(std::move(live)) {}
    ~LibraryWatcher() override { stop(); }
    // May be called repeatedly: try_send does not wait when a stop is already queued, and a joined
    // thread is no longer joinable. mu_ lets one caller at a time reach the join. Calling it on
    // the watcher thread itself would make that thread join itself.
    void stop() override {
        std::lock_guard l(mu_);
        (void)stop_.try_send(fs_watch::Unit{});
        if (thread_.joinable()) thread_.join();
    }
    void inject_overflow() {
        // Held for the whole call, so the thread cannot destroy the debouncer meanwhile: it must
        // take the same lock to clear the pointer first.
        std::lock_guard l(live_mu());
        if (auto* d = live_->load()) d->inject_overflow();
    }
    WatcherCounts counts() {
        std::lock_guard l(live_mu());
        // Keeps the highest peak read so far, so calls made after the debouncer is gone still
        // return it. live_mu guards peak_ too, not mu_.
        if (auto* d = live_->load()) peak_ = std::max(peak_, d->peak_pending());
        return WatcherCounts{peak_, delivered->load()};
    }
    // One mutex for all watchers in the process, so hold it only briefly.
    static std::mutex& live_mu() {
        static std::mutex m;
        return m;
    }
    std::thread thread_;
    std::shared_ptr<std::atomic<std::uint64_t>> delivered = std::make_shared<std::atomic<std::uint64_t>>(0);

private:
    std::size_t peak_ = 0;
    std::mutex mu_;
    Sender<fs_watch::Unit> stop_;
    std::shared_ptr<std::atomic<fs_watch::Debouncer*>> live_;
};

void inject_overflow(FsWatcher& watcher) {
    // Another FsWatcher implementation is left alone.
    if (auto* w = dynamic_cast<LibraryWatcher*>(&watcher)) w->inject_overflow();
}

WatcherCounts watcher_counts(FsWatcher& watcher) {
    if (auto* w = dynamic_cast<LibraryWatcher*>(&watcher)) return w->counts();
    return {};
}

std::shared_ptr<FsWatcher> start_watcher(Sender<FsEventPtr> out, db::fe::FeStore store, fs_watch::IgnoreRules rules,
                                         const stdfs::path& root, std::shared_ptr<platform::FileSystem> files,
                                         WatcherOptions options) {
    log::info(kWatcherTarget, "Start FS watcher", {{"path", root.string()}});
    auto [stop_tx, stop_rx] = Channel<fs_watch::Unit>::bounded(1);
    // Null before the watch is in place and again once the thread winds down; users must check it.
    auto live = std::make_shared<std::atomic<fs_watch::Debouncer*>>(nullptr);
    auto watcher = std::make_shared<LibraryWatcher>(std::move(stop_tx), live);
    // The caller scans the folder next: changes made after this returns must be
    // seen, so it waits until the watches are in place (or have failed).
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> watching = started->get_future();
    try {
        // The thread takes `live` and `delivered`, never the watcher: a share of that would keep
        // its destructor, and so the stop, from running while the thread lives. `root` is copied
        // because the caller's reference may end first.
        watcher->thread_ = thread::spawn("fs-events-watcher", [out = std::move(out), stop_rx = std::move(stop_rx),
                                                              store = std::move(store), rules = std::move(rules),
                                                              root, files, options, live, started,
                                                              delivered = watcher->delivered]() mutable {
            // Fulfils the promise on every way out, so the early returns below release the caller
            // too. set() drops the promise after use, because a second set_value would throw, here
            // from a destructor.
            struct Ready {
                std::shared_ptr<std::promise<void>> p;
                void set() {
                    if (p) p->set_value();
                    p.reset();
                }
                ~Ready() { set(); }
            } signal{std::move(started)};
            auto [batch_tx, batch_rx] = Channel<std::vector<fs_watch::FsEvent>>::unbounded();
            auto [dstop_tx, dstop_rx] = Channel<fs_watch::Unit>::bounded(1);
            std::optional<std::uint64_t> root_index;
            // If this fails, the index stays empty and the root is known only by the inode in its
            // row.
            if (auto st = files->stat(root); st.ok()) root_index = st->inode;
            auto provider = std::make_unique<LibraryPathInfo>(store, root_index, files);
            auto made = fs_watch::Debouncer::create(std::move(batch_tx), std::move(dstop_rx), options.window, rules,
                                                    std::move(provider), files, options.backend);
            if (!made.ok()) {
                log::error(kWatcherTarget, "Failed to create watcher", {{"error", made.error().message()}});
                return;
            }
            std::unique_ptr<fs_watch::Debouncer> debouncer = std::move(*made);
            auto canon = watcher_canonical(*files, root);
            if (!canon) {
                log::error(kWatcherTarget, "Failed to get realpath", {{"path", root.string()}});
                return;
            }
            // Watches the resolved path because info_on_disk rejects paths spelled otherwise than
            // the disk resolves them.
            if (auto w = debouncer->watch(*canon); !w.ok()) {
                log::error(kWatcherTarget, "Failed to watch path", {{"error", w.error().message()}});
                return;
            }
            {
                std::lock_guard l(LibraryWatcher::live_mu());
                live->store(debouncer.get());
            }
            // Comes after the pointer is stored, so a caller released here can already reach the
            // debouncer.
            signal.set();
            for (;;) {
                auto ready = wait_any({&batch_rx, &stop_rx}, std::chrono::steady_clock::now() + std::chrono::hours(1));
                // The hour merely bounds one wait; when it runs out, the loop waits again.
                if (!ready.ok()) continue;
                // The number is the position in the list above: 0 for batches, 1 for stop. Batches
                // still queued when stop is taken are not forwarded.
                if (*ready == 1) {
                    log::info(kWatcherTarget, "Shutting down FS watcher ...");
                    break;
                }
                auto batch = batch_rx.try_recv();
                if (!batch.ok()) {
                    // The sending end went to the debouncer, so a disconnect means no batch can
                    // follow.
                    if (batch.error().kind == RecvErrorKind::disconnected) {
                        log::info(kWatcherTarget, "FS watcher exited");
                        break;
                    }
                    continue;
                }
                for (auto& e : *batch) {
                    // Paths leave with the root as the library knows it.
                    e.at = watcher_rebase(e.at, *canon, root);
                    // Empty for events without a destination, and watcher_rebase leaves it so.
                    e.to = watcher_rebase(e.to, *canon, root);
                    (void)out.send(std::make_shared<const FsEvent>(FsEvent{std::move(e)}));
                    // A plain tally that orders no other data, so relaxed is enough.
                    delivered->fetch_add(1, std::memory_order_relaxed);
                }
            }
            (void)debouncer->unwatch(*canon);
            (void)dstop_tx.try_send(fs_watch::Unit{});
            {
                // The pointer must be cleared before the reset below, or another thread could call
                // into a destroyed debouncer. The reset itself runs outside the lock and holds up
                // no other watcher.
                std::lock_guard l(LibraryWatcher::live_mu());
                live->store(nullptr);
            }
            debouncer.reset();
        });
    } catch (const std::exception& e) {
        log::error(kWatcherTarget, "Failed to start FS watcher", {{"error", e.what()}});
        // Returns before the wait: with no thread to fulfil the promise, it would last the full 60
        // seconds. The watcher has nothing to join, so stopping it stays harmless.
        return watcher;
    }
    // After this warning the thread carries on with its setup, but the caller can no longer assume
    // that the watches are in place.
    if (watching.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        log::warn(kWatcherTarget, "FS watcher is slow to start", {{"path", root.string()}});
    return watcher;
}

}  // namespace vellora::core::syncer
