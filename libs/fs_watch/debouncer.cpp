/*
 * Gathers raw notifications into one pending event per path and reports them once their timers
 * fire. The back end calls handle_event, which pairs renames and removals and files the result
 * through insert_and_schedule. When a timer fires, run_loop passes the listed paths to flush,
 * to_fs_events weighs what the library holds against what is on disk, and the list goes through
 * rescan before it is sent. The pending map, the held removal and the half-seen rename are shared
 * between the notifying thread and the loop, so the helpers that touch them expect mu_ to be held
 * already; it is not recursive.
 */
#include "libs/fs_watch/debouncer.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/thread_guard.h"
#include "libs/fs_watch/rescan.h"

namespace vellora::fs_watch {

namespace {

constexpr std::string_view kDebouncerTarget = "fs_watch::debouncer";
// Added to the timeout when flush asks whether a write is still going on, so a timer that is
// served a little late does not make a recent write look old.
constexpr auto kDebouncerSlack = std::chrono::milliseconds(20);
using DT = DebouncedEventKind::Tag;
using NK = Notification::Kind;

// Compares whole path components and not characters: /a/b is below /a, but /ab is not. A path is
// not below itself, because something must remain after the base is used up.
bool debouncer_is_below(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return p != path.end();
}

bool debouncer_is_file(platform::FileSystem& files, const std::filesystem::path& p) {
    // stat follows links, so a link to a file counts as a file. A path that cannot be read, or is
    // gone, counts as not a file.
    auto st = files.stat(p);
    return st.ok() && !st->is_dir();
}

// What keeps `p` from being looked at, when it is neither there nor known
// to be gone: a folder on its way closed to the program, a mount that fails.
std::optional<std::error_code> debouncer_unreadable(platform::FileSystem& files, const std::filesystem::path& p) {
    // lstat does not follow links, so a link whose target is missing still counts as there. The
    // two errors tested below mean the path is known to be absent, which is an answer and not a
    // failure.
    auto st = files.lstat(p);
    if (st.ok() || st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory)
        return std::nullopt;
    return st.error();
}

// The kind a path takes when a merge lists a removal for it while an event
// of its own is pending there: the removed file had left the path first
// (renamed away, then removed where it went), so what is pending came
// after it. A file created there again is a write, as when it was deleted
// and created again in place; what arrived there otherwise stays.
DebouncedEventKind debouncer_after_removal(DebouncedEventKind later) {
    switch (later.tag) {
        case DT::Create: return DebouncedEventKind::of(DT::Write);
        case DT::Remove:
        // Alone, a create-remove stands for no net change. After an earlier removal of the file
        // that was there before, the outcome is that the path is gone, so it becomes a Remove.
        case DT::CreateRemove:
        case DT::Metadata: return DebouncedEventKind::of(DT::Remove);
        default: return later;
    }
}

}  // namespace

std::string Notification::debug() const {
    // Indexed by the numeric value of the kind, so the names must stay in the order of the enum. A
    // kind added there needs its name at the same position here.
    static constexpr const char* kNames[] = {"Any", "Access", "Create", "Modify(Any)", "Modify(Data)", "Modify(Metadata)",
                                             "Modify(Name(From))", "Modify(Name(To))", "Modify(Name(Both))",
                                             "Modify(Name(Other))", "Modify(Other)", "Remove", "Other"};
    std::string s = std::string("Event { kind: ") + kNames[static_cast<int>(kind)] + ", paths: [";
    for (std::size_t i = 0; i < paths.size(); ++i) s += (i ? ", " : "") + quote_path(paths[i]);
    s += "]";
    if (error) s += ", error: " + error->message();
    return s + " }";
}

Debouncer::Debouncer(Sender<std::vector<FsEvent>> output, Receiver<Unit> stop, std::chrono::milliseconds timeout,
                     IgnoreRules rules, std::unique_ptr<PathInfoProvider> provider)
    : output_(std::move(output)), rules_(std::move(rules)), timeout_(timeout), provider_(std::move(provider)) {
    // Later code calls the provider without a null check, so a missing one is replaced at once.
    if (!provider_) provider_ = std::make_unique<NullPathInfoProvider>();
    auto [timer_tx, timer_rx] = Channel<PathList>::unbounded();
    timer_ = std::make_unique<DebounceTimer>(std::move(timer_tx), timeout);
    // Room for one message lets the destructor leave its signal without waiting, even while the
    // loop is busy with a flush.
    auto [quit_tx, quit_rx] = Channel<Unit>::bounded(1);
    quit_ = std::move(quit_tx);
    // The thread starts before create() has set files_ and backend_. That works because the loop
    // reads files_ only in a flush, a flush needs a fired timer, and timers are scheduled only
    // once notifications arrive.
    loop_ = thread::spawn("", [this, trx = std::move(timer_rx), srx = std::move(stop), qrx = std::move(quit_rx)]() mutable {
        run_loop(std::move(trx), std::move(srx), std::move(qrx));
    });
}

Result<std::unique_ptr<Debouncer>, Error> Debouncer::create(Sender<std::vector<FsEvent>> output, Receiver<Unit> stop,
                                                            std::chrono::milliseconds timeout, IgnoreRules rules,
                                                            std::unique_ptr<PathInfoProvider> provider,
                                                            std::shared_ptr<platform::FileSystem> files,
                                                            BackendFactory backend) {
    std::unique_ptr<Debouncer> d(
        new Debouncer(std::move(output), std::move(stop), timeout, std::move(rules), std::move(provider)));
    // Must come before the back end is made: the default back end is given files_, and the handler
    // itself reads it to tell files from folders.
    d->files_ = std::move(files);
    Debouncer* self = d.get();
    // Holds a bare pointer. Handing the unique_ptr to the caller does not move the object, and the
    // destructor drops the back end first, so the pointer outlives its users.
    NotificationHandler handler = [self](Notification n) { self->handle_event(std::move(n)); };
    auto made = backend ? backend(std::move(handler)) : make_inotify_backend(std::move(handler), d->files_);
    if (!made.ok()) {
        Error e = made.error();
        // Whatever kind the back end reports, the caller gets a Watcher error with the message
        // kept. Returning here destroys the half-built object, whose destructor ends the loop
        // thread.
        if (e.kind != ErrorKind::Watcher) e = Error{ErrorKind::Watcher, e.message()};
        return err(std::move(e));
    }
    d->backend_ = std::move(*made);
    if (auto stream = d->backend_->notices()) d->rules_.follow_notices(stream);
    return d;
}

Debouncer::~Debouncer() {
    backend_.reset();  // no notification arrives after this
    (void)quit_.try_send(Unit{});
    if (loop_.joinable()) loop_.join();
    // A flush schedules and cancels timers, so the timer may go only after the loop thread has
    // been joined.
    timer_.reset();
}

Result<void, Error> Debouncer::watch(const std::filesystem::path& root) {
    if (!backend_) return err(Error{ErrorKind::Watcher, "no back end"});
    return backend_->watch(root);
}
Result<void, Error> Debouncer::unwatch(const std::filesystem::path& root) {
    if (!backend_) return err(Error{ErrorKind::Watcher, "no back end"});
    return backend_->unwatch(root);
}
void Debouncer::inject_overflow() {
    if (backend_) backend_->inject_overflow();
}

std::size_t Debouncer::pending_count() const {
    std::lock_guard l(mu_);
    return pending_.size();
}
std::size_t Debouncer::peak_pending() const {
    std::lock_guard l(mu_);
    return peak_;
}
// Called with mu_ held, after the inserts of a notification. Entries that a flush adds are not
// counted.
void Debouncer::note_peak() { peak_ = std::max(peak_, pending_.size()); }

void Debouncer::remove_held(std::optional<PendingRemove> r) {
    if (!r) return;
    // The removal gets a pending entry with its own timer below, so the timer that was holding it
    // back is no longer wanted.
    if (r->timer) timer_->cancel(*r->timer);
    insert_and_schedule(r->path, DebouncedEventKind::of(DT::Remove));
}

void Debouncer::handle_event(Notification n) {
    // A back end failure skips merging and waiting and goes straight to the output.
    if (n.error) {
        (void)output_.send({FsEvent::failure(Error{ErrorKind::Watcher, n.error->message()})});
        return;
    }
    bool all_ignored = true;
    // One path that is not ignored is enough for the notification to be handled.
    for (const auto& p : n.paths) all_ignored = all_ignored && rules_.is_ignored_notice(p.native(), n.position);
    if (all_ignored) {
        // A rename into an ignored name: the old path is gone, and no stale
        // half is left to pair with a later name-to.
        if (n.kind == NK::ModifyNameTo) {
            std::lock_guard l(mu_);
            // Moving /a to an ignored name leaves /a as a held removal, as if it had been deleted.
            // There is one slot for a held removal, so an earlier occupant is filed as a pending
            // Remove before the new one takes its place.
            if (auto from = std::exchange(rename_from_, std::nullopt)) {
                auto r = std::exchange(pending_remove_, std::nullopt);
                remove_held(std::move(r));
                pending_remove_ = PendingRemove{std::move(*from), timer_->schedule(std::nullopt)};
            }
        }
        return;
    }
    log::trace(kDebouncerTarget, "Raw event: " + n.debug());

    // Filled in under the lock but sent after it is released, so a slow receiver cannot hold up
    // the other users of mu_.
    std::optional<Error> count_error;
    {
        std::lock_guard l(mu_);
        const std::size_t count = n.paths.size();
        // Renames are pieced together from the name-from and name-to notices. A notice with both
        // names therefore changes nothing when it carries two paths, and with another number it is
        // an error. Other kinds must carry exactly one path, which makes paths[0] valid below.
        if (n.kind == NK::ModifyNameBoth) {
            if (count == 2) return;
            count_error = Error{ErrorKind::UnexpectedPathNumber, {}, 2, count};
        } else if (count != 1) {
            count_error = Error{ErrorKind::UnexpectedPathNumber, {}, 1, count};
        }
        if (!count_error) {
            std::filesystem::path path = std::move(n.paths[0]);
            DebouncedEventKind kind;
            switch (n.kind) {
                case NK::Any:
                case NK::Other: kind = DebouncedEventKind::of(DT::Any); break;
                case NK::Access: return;
                case NK::Create: kind = DebouncedEventKind::of(DT::Create); break;
                case NK::Remove: kind = DebouncedEventKind::of(DT::Remove); break;
                case NK::ModifyAny:
                    // An unspecific change to a folder is dropped, as is one to a path that can no
                    // longer be read. Only what is still there and not a folder becomes a Write.
                    if (!debouncer_is_file(*files_, path)) return;
                    kind = DebouncedEventKind::of(DT::Write);
                    break;
                case NK::ModifyData: kind = DebouncedEventKind::of(DT::Write); break;
                case NK::ModifyMetadata: kind = DebouncedEventKind::of(DT::Metadata); break;
                case NK::ModifyNameFrom: {
                    // Nothing is filed for the old name yet. It waits here for the name-to that
                    // completes the rename.
                    rename_from_ = std::move(path);
                    // A removal held back is delivered, unless the name-to
                    // that follows lands on that same path (the merge then
                    // turns the pending Remove into the rename).
                    remove_held(std::exchange(pending_remove_, std::nullopt));
                    note_peak();
                    return;
                }
                case NK::ModifyNameTo: {
                    auto from = std::exchange(rename_from_, std::nullopt);
                    if (!from) {
                        // An atomic save through an ignored temporary name.
                        kind = DebouncedEventKind::of(DT::Create);
                    } else {
                        // The event is filed under the old path with the new one in `other`. For
                        // /a renamed to /b, the kind takes /b and path becomes /a, so path must be
                        // moved out before it is overwritten.
                        kind = DebouncedEventKind::with(DT::RenameFrom, std::move(path));
                        path = std::move(*from);
                    }
                    break;
                }
                case NK::ModifyNameBoth:
                case NK::ModifyNameOther:
                case NK::ModifyOther: return;
            }
            // Takes the held removal out of its slot, since the kind at hand now decides what
            // becomes of it. The kinds that returned above leave it there, so an Access between a
            // Remove and a Create does not break up the pair.
            auto r = std::exchange(pending_remove_, std::nullopt);
            if (r && r->timer) timer_->cancel(*r->timer);
            // A Create right after a held Remove may be a move reported as two events, so the two
            // are compared before they are filed.
            if (kind.tag == DT::Create) {
                if (!r) {
                    insert_and_schedule(path, kind);
                } else {
                    std::filesystem::path o = r->path;
                    // Walks back through pending renames to the path the library still knows. With
                    // /a to /b pending, then /b removed and /c created, the walk goes from /b to
                    // /a, and the library's /a is compared with /c on disk. The set ends the walk
                    // when renames form a circle.
                    std::set<std::filesystem::path> seen{o};
                    for (;;) {
                        auto it = pending_.find(o.native());
                        if (it == pending_.end() ||
                            (it->second.kind.tag != DT::RenameTo && it->second.kind.tag != DT::WriteRenameTo))
                            break;
                        o = it->second.kind.other;
                        if (!seen.insert(o).second) break;
                    }
                    auto lib = provider_->info_in_library(o);
                    auto disk = provider_->info_on_disk(path);
                    if (lib && disk && same_file(*lib, *disk)) {
                        log::debug(kDebouncerTarget, "Rename (Remove-Create) from '" + quote_path(r->path) + "' to '" +
                                                         quote_path(path) + "'");
                        // Filed from the path that was removed, not from the one the walk ended
                        // at, so that merging joins it to the rename pending there.
                        insert_and_schedule(r->path, DebouncedEventKind::with(DT::RenameFrom, path));
                    } else {
                        // Two unrelated events: the removal goes first, so that a Create on the
                        // same path is merged after it, in the order they happened.
                        insert_and_schedule(r->path, DebouncedEventKind::of(DT::Remove));
                        insert_and_schedule(path, kind);
                    }
                }
            } else if (kind.tag == DT::Remove) {
                // Only the latest removal is held. After /x and /y are removed and /z is created,
                // /x is already filed as a Remove and /y alone can pair with /z.
                if (r) insert_and_schedule(r->path, DebouncedEventKind::of(DT::Remove));
                // Scheduled without a path: the removal is not in pending_, and flush picks it up
                // from its slot.
                pending_remove_ = PendingRemove{std::move(path), timer_->schedule(std::nullopt)};
            } else {
                if (r) insert_and_schedule(r->path, DebouncedEventKind::of(DT::Remove));
                insert_and_schedule(path, std::move(kind));
            }
            note_peak();
        }
    }
    if (count_error) (void)output_.send({FsEvent::failure(std::move(*count_error))});
}

void Debouncer::drop_below(const std::filesystem::path& folder) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The folder's own entry stays, because a path is not below itself.
        if (debouncer_is_below(std::filesystem::path(it->first), folder)) {
            // erase returns the next entry, which keeps the loop valid while it removes.
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Files an event under its path, merging it with one already pending, and starts or restarts the
// wait. The caller holds mu_.
void Debouncer::insert_and_schedule(const std::filesystem::path& path, DebouncedEventKind kind) {
    if (kind.tag == DT::Remove) {
        // The removal of a folder covers what was pending inside it. When the provider has no
        // information on the path, nothing is dropped.
        if (auto i = provider_->info(path); i && i->kind == PathInfo::Kind::Folder) drop_below(path);
    }
    auto it = pending_.find(path.native());
    if (it == pending_.end()) {
        // With nothing pending at the old path, a rename is kept under its destination: /a to /b
        // becomes a RenameTo at /b with /a in `other`. The call nests once, since a RenameTo does
        // not enter this branch again.
        if (kind.tag == DT::RenameFrom) {
            std::filesystem::path to = std::move(kind.other);
            insert_and_schedule(to, DebouncedEventKind::with(DT::RenameTo, path));
            return;
        }
        pending_.emplace(path.native(), Pending{std::move(kind), timer_->schedule(path), std::nullopt});
        return;
    }
    log::Span span("insert_and_schedule_span");
    MergeDecision d = merge(path, it->second.kind, std::move(kind));
    log::debug(kDebouncerTarget, "merged", {{"merged", d.debug()}});
    Pending& p = it->second;
    switch (d.tag) {
        case MergeDecision::Tag::KeepOld:
            // A write merged into a pending write leaves the running timer alone and only notes
            // the time. A file written without pause thus still comes up for a flush instead of
            // being put off by each write. Other kinds restart the wait.
            if (p.kind.tag == DT::Write && p.timer) {
                p.last_write = std::chrono::steady_clock::now();
            } else {
                if (p.timer) timer_->cancel(*p.timer);
                p.timer = timer_->schedule(path);
            }
            break;
        case MergeDecision::Tag::InsertNew:
            if (p.timer) timer_->cancel(*p.timer);
            p.timer = timer_->schedule(path);
            p.kind = std::move(d.new_event);
            break;
        case MergeDecision::Tag::Ongoing: {
            // The timer id lives in the entry, so it is cancelled before the entry is erased. From
            // the erase on, `p` and `it` must not be used.
            if (p.timer) timer_->cancel(*p.timer);
            pending_.erase(it);
            // A merge can yield events for several paths, each with a wait of its own. The old
            // entry is already gone, so an event for the same path does not collide with it.
            for (auto& e : d.events) {
                if (auto at = pending_.find(e.path.native()); at != pending_.end() && e.kind.tag == DT::Remove) {
                    if (at->second.timer) timer_->cancel(*at->second.timer);
                    e.kind = debouncer_after_removal(std::move(at->second.kind));
                }
                const std::uint64_t id = timer_->schedule(e.path);
                pending_[e.path.native()] = Pending{std::move(e.kind), id, std::nullopt};
            }
            break;
        }
    }
}

// The counterpart of insert_and_schedule for use inside a flush. Entries it writes carry no timer;
// their paths go into `touched` instead, so that the flush under way reports them itself.
void Debouncer::insert_or_merge(const std::filesystem::path& path, DebouncedEventKind kind, PathList& touched) {
    if (kind.tag == DT::Remove) {
        if (auto i = provider_->info(path); i && i->kind == PathInfo::Kind::Folder) drop_below(path);
    }
    auto it = pending_.find(path.native());
    if (it == pending_.end()) {
        if (kind.tag == DT::RenameFrom) {
            std::filesystem::path to = std::move(kind.other);
            insert_or_merge(to, DebouncedEventKind::with(DT::RenameTo, path), touched);
            return;
        }
        touched.push_back(path);
        pending_.emplace(path.native(), Pending{std::move(kind), std::nullopt, std::nullopt});
        return;
    }
    log::Span span("insert_or_merge_span");
    MergeDecision d = merge(path, it->second.kind, std::move(kind));
    log::debug(kDebouncerTarget, "merged", {{"merged", d.debug()}});
    switch (d.tag) {
        // The entry keeps its timer and is not added to the list, so it is reported when its own
        // turn comes.
        case MergeDecision::Tag::KeepOld: break;
        case MergeDecision::Tag::InsertNew:
            touched.push_back(path);
            it->second = Pending{std::move(d.new_event), std::nullopt, std::nullopt};
            break;
        case MergeDecision::Tag::Ongoing:
            if (it->second.timer) timer_->cancel(*it->second.timer);
            pending_.erase(it);
            for (auto& e : d.events) {
                if (auto at = pending_.find(e.path.native()); at != pending_.end() && e.kind.tag == DT::Remove) {
                    if (at->second.timer) timer_->cancel(*at->second.timer);
                    e.kind = debouncer_after_removal(std::move(at->second.kind));
                }
                // Listed once only: flush erases an entry when it reports it, and a second mention
                // would find nothing.
                if (std::find(touched.begin(), touched.end(), e.path) == touched.end()) touched.push_back(e.path);
                pending_[e.path.native()] = Pending{std::move(e.kind), std::nullopt, std::nullopt};
            }
            break;
    }
}

void Debouncer::to_fs_events(const std::filesystem::path& p, const DebouncedEventKind& kind, std::vector<FsEvent>& out) {
    using K = FsEvent::Kind;
    using PK = PathInfo::Kind;
    // What cannot be looked at now is neither taken in nor taken for gone:
    // the library is told to scan once it can.
    auto unreadable = [&](const std::filesystem::path& at) {
        auto e = debouncer_unreadable(*files_, at);
        // Keeps the first path and its error and merely counts the rest, so a closed folder with
        // many changes below it gives one failure per flush and not one per path.
        if (e && !unreadable_) unreadable_ = Unreadable{at, *e, 0};
        if (e) ++unreadable_->count;
        return e.has_value();
    };
    auto rename_to = [&](const std::filesystem::path& from, const std::filesystem::path& to, bool written) {
        auto lib = provider_->info_in_library(from);
        auto disk = provider_->info_on_disk(to);
        // A rename is reported only if the library holds the old path and the disk has the same
        // kind of thing at the new one. Otherwise both paths are reported as Any, unless one of
        // them cannot be read.
        if (lib && disk && lib->kind == disk->kind) {
            out.push_back(FsEvent::rename(lib->kind == PK::Folder ? K::RenameFolder : K::RenameFile, from, to));
            // The write follows the rename, so the new path is already known by the time its
            // content is reported.
            if (written) out.push_back(FsEvent::make(K::WriteFile, to));
        } else if (!unreadable(from) && !unreadable(to)) {
            out.push_back(FsEvent::make(K::Any, from));
            out.push_back(FsEvent::make(K::Any, to));
        }
    };
    // A removal of what the library holds and the disk no longer has.
    auto removed_from_library = [&] {
        auto lib = provider_->info_in_library(p);
        if (!lib || provider_->info_on_disk(p)) return false;
        // True with no event added: the failure has been noted, and the caller must not report the
        // path as Any on top of it.
        if (unreadable(p)) return true;
        out.push_back(FsEvent::make(lib->kind == PK::Folder ? K::RemoveFolder : K::RemoveFile, p));
        return true;
    };
    switch (kind.tag) {
        case DT::Any:
            if (!unreadable(p)) out.push_back(FsEvent::make(K::Any, p));
            break;
        case DT::Create:
            // What is on disk now decides between file and folder. A path that has vanished again
            // gives no event, since its absence is no read failure.
            if (auto d = provider_->info_on_disk(p))
                out.push_back(FsEvent::make(d->kind == PK::Folder ? K::CreateFolder : K::CreateFile, p));
            else if (auto st = files_->lstat(p); st.ok() && !st->is_regular() && !st->is_dir())
                (void)removed_from_library();  // a link or a FIFO in the place of what the library held
            else
                (void)unreadable(p);
            break;
        case DT::Write: out.push_back(FsEvent::make(K::WriteFile, p)); break;
        case DT::Metadata: out.push_back(FsEvent::make(K::ChangeMetadata, p)); break;
        case DT::ContinuousWrite: out.push_back(FsEvent::make(K::ContinuousWriteFile, p)); break;
        case DT::Remove:
            // Any covers a removal that the library or the disk does not bear out, such as a path
            // that exists again by now.
            if (!removed_from_library()) out.push_back(FsEvent::make(K::Any, p));
            break;
        case DT::RenameFrom: rename_to(p, kind.other, false); break;
        // Here the entry sits under the new path and `other` is the old one, the reverse of
        // RenameFrom, so the arguments change places.
        case DT::RenameTo: rename_to(kind.other, p, false); break;
        case DT::CreateRemove:
            // Nothing happened, unless the library took the file in meanwhile
            // (a scan running beside the watch): then it is gone from disk.
            (void)removed_from_library();
            break;
        case DT::WriteRenameTo: rename_to(kind.other, p, true); break;
    }
}

std::vector<FsEvent> Debouncer::flush(PathList paths) {
    // Whichever timer fired, the held removal ends its wait now. This comes before the loop
    // because it can add paths to the list being walked.
    if (auto r = std::exchange(pending_remove_, std::nullopt)) {
        if (r->timer) timer_->cancel(*r->timer);
        insert_or_merge(r->path, DebouncedEventKind::of(DT::Remove), paths);
    }
    std::vector<FsEvent> out;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& p : paths) {
        auto it = pending_.find(p.native());
        // The entry may have been merged into another path, or dropped with its folder, after the
        // path was listed.
        if (it == pending_.end()) {
            log::warn(kDebouncerTarget, "Cannot find event path " + quote_path(p) + " in map");
            continue;
        }
        // Still being written: with a timeout of 1000 ms, a write merged 1010 ms ago is inside the
        // 1020 ms window. The entry stays pending as a Write, gets a new timer and is reported as
        // ContinuousWrite.
        if (it->second.last_write && now - *it->second.last_write < timeout_ + kDebouncerSlack) {
            it->second.timer = timer_->schedule(p);
            // Without this the old time could count again. If no write comes before the next
            // timer, the path falls through and the final Write is reported.
            it->second.last_write.reset();
            to_fs_events(p, DebouncedEventKind::of(DT::ContinuousWrite), out);
            continue;
        }
        DebouncedEventKind kind = std::move(it->second.kind);
        pending_.erase(it);
        to_fs_events(p, kind, out);
    }
    if (auto u = std::exchange(unreadable_, std::nullopt)) {
        std::string what = quote_path(u->first) + ": " + u->error.message();
        // The first path is named in full, so three unreadable paths read as the first "(and 2
        // more)".
        if (u->count > 1) what += " (and " + std::to_string(u->count - 1) + " more)";
        log::warn(kDebouncerTarget, "Cannot read a changed path, to be scanned for once it reads: " + what);
        out.push_back(FsEvent::failure(Error{ErrorKind::Io, std::move(what)}));
    }
    // The provider hears of the events only after the whole list is made, so every path in this
    // flush has been checked before any of them is passed on.
    for (const auto& e : out) provider_->on_event(e);
    return out;
}

void Debouncer::run_loop(Receiver<PathList> timer_rx, Receiver<Unit> stop, Receiver<Unit> quit) {
    for (;;) {
        // The result is the position in this list: 0 is the timer, 1 and 2 are the two ways to
        // stop. The hour is no limit on anything; when it runs out, the wait begins again. Events
        // still pending when the loop ends are not sent.
        auto ready = wait_any({&timer_rx, &stop, &quit}, std::chrono::steady_clock::now() + std::chrono::hours(1));
        if (!ready.ok()) continue;
        if (*ready != 0) break;  // a stop, or its sender gone
        auto paths = timer_rx.try_recv();
        if (!paths.ok()) {
            // With the timer's sender gone no path can arrive, so the loop ends. Any other failure
            // just means there is nothing to take yet.
            if (paths.error().kind == RecvErrorKind::disconnected) break;
            continue;
        }
        std::vector<FsEvent> events;
        {
            std::lock_guard l(mu_);
            events = flush(std::move(*paths));
        }
        if (events.empty()) continue;
        {
            // Locked again because rescan uses the provider that handle_event also calls. The lock
            // is released before the send, so a slow receiver does not block notifications.
            std::lock_guard l(mu_);
            events = rescan(*provider_, std::move(events));
        }
        (void)output_.send(std::move(events));
    }
}

}  // namespace vellora::fs_watch
