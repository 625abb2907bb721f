// The Linux change notification: inotify with one watch per directory. The
// descriptor is read on its own thread into a queue, so the kernel's queue
// never waits on the debouncer; a second thread turns the records into
// notifications, pairing the two halves of a move by their cookie. Each
// notification carries its place in the descriptor's byte stream, so that a
// released lockdown still covers what was queued before its release.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread_guard.h"
#include "libs/fs_watch/event.h"
#include "libs/fs_watch/ignore.h"
#include "libs/fs_watch/notification.h"

namespace vellora::fs_watch {

namespace {

constexpr std::string_view kInotifyTarget = "fs_watch::inotify";
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK |
                                     IN_ONLYDIR;
// How long a move's first half waits for its second.
constexpr auto kMovePairWait = std::chrono::milliseconds(10);
// The longest wait between two tries at folders left without a watch.
constexpr auto kMostRetryWait = std::chrono::minutes(5);

struct InotifyRecord {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
    std::uint64_t end = 0;  // the record's end in the descriptor's byte stream; 0: made here
};

// The descriptor's records as one byte stream: read so far plus what waits
// in the kernel is everything queued; the dispatcher moves `handled` on
// once the debouncer has had a record's notices.
class InotifyStream final : public NoticeStream {
public:
    explicit InotifyStream(int fd) : fd_(fd) {}
    std::uint64_t queued() override {
        std::lock_guard l(mu_);
        int waiting = 0;
        if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
        return read_ + static_cast<std::uint64_t>(waiting);
    }
    std::uint64_t handled() override { return handled_.load(); }

    // One read, counted under the lock that queued() takes, so that no
    // record is counted twice or not at all. `base`: the stream position of
    // the first byte read.
    ssize_t read(char* buf, std::size_t size, std::uint64_t& base) {
        std::lock_guard l(mu_);
        ssize_t len = ::read(fd_, buf, size);
        base = read_;
        if (len > 0) read_ += static_cast<std::uint64_t>(len);
        return len;
    }
    void mark_handled(std::uint64_t end) {
        if (end > handled_.load()) handled_.store(end);
    }
    void close() {
        std::lock_guard l(mu_);
        fd_ = -1;
    }

private:
    std::mutex mu_;
    int fd_;
    std::uint64_t read_ = 0;
    std::atomic<std::uint64_t> handled_{0};
};

bool inotify_skipped_name(std::string_view name) { return name == ".vellora" || name == ".vellora.cache"; }


Error watch_error(int e, const std::filesystem::path& p) {
    if (e == ENOSPC)
        return Error{ErrorKind::Watcher,
                     "inotify watch limit reached (raise fs.inotify.max_user_watches): " + p.string()};
    return Error{ErrorKind::Watcher, std::string(std::strerror(e)) + ": " + p.string()};
}

// Out of watches or kernel memory: the folder can be watched once either is back.
bool watch_may_come(int e) { return e == ENOSPC || e == ENOMEM; }
// Closed to the program: the change of mode that opens it tells of it.
bool watch_refused(int e) { return e == EACCES || e == EPERM; }

class InotifyBackend final : public WatchBackend {
public:
    InotifyBackend(int fd, int wake, NotificationHandler handler, std::shared_ptr<platform::FileSystem> files,
                   InotifyOptions options)
        : files_(std::move(files)), options_(std::move(options)), fd_(fd), wake_(wake), handler_(std::move(handler)),
          stream_(std::make_shared<InotifyStream>(fd)) {
        auto [tx, rx] = Channel<InotifyRecord>::unbounded();
        reader_ = thread::spawn("", [this, tx = std::move(tx)]() mutable { read_loop(std::move(tx)); });
        dispatcher_ = thread::spawn("", [this, rx = std::move(rx)]() mutable { dispatch_loop(std::move(rx)); });
    }
    ~InotifyBackend() override {
        stopping_.store(true);
        std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        if (reader_.joinable()) reader_.join();
        if (dispatcher_.joinable()) dispatcher_.join();
        stream_->close();
        ::close(fd_);
        ::close(wake_);
    }

    Result<void, Error> watch(const std::filesystem::path& root) override {
        {
            std::lock_guard l(mu_);
            root_ = root;
        }
        int root_wd = add_watch(root);
        if (root_wd < 0) return err(watch_error(errno, root));
        // The root's own removal is reported late while anything below it is
        // held open (the library's databases are), so its parent is watched
        // for the root's name too.
        int parent_wd = -1;
        if (root.has_parent_path() && root.parent_path() != root)
            parent_wd = ::inotify_add_watch(fd_, root.parent_path().c_str(),
                                            IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
        {
            std::lock_guard l(mu_);
            root_wd_ = root_wd;
            parent_wd_ = parent_wd;
            root_name_ = root.filename().native();
        }
        add_children(root);
        return {};
    }

    Result<void, Error> unwatch(const std::filesystem::path& root) override {
        forget_tree(root);
        std::lock_guard l(mu_);
        if (parent_wd_ >= 0) ::inotify_rm_watch(fd_, parent_wd_);
        parent_wd_ = -1;
        return {};
    }

    std::shared_ptr<NoticeStream> notices() override { return stream_; }

    void inject_overflow() override {
        std::lock_guard l(inject_mu_);
        inject_overflow_ = true;
        std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
    }

private:
    int add_watch(const std::filesystem::path& dir) {
        if (options_.at_limit && options_.at_limit(dir)) {
            errno = ENOSPC;
            return -1;
        }
        if (options_.refused && options_.refused(dir)) {
            errno = EACCES;
            return -1;
        }
        int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
        if (wd < 0) return wd;
        std::lock_guard l(mu_);
        if (auto old = wd_path_.find(wd); old != wd_path_.end()) path_wd_.erase(old->second.native());
        wd_path_[wd] = dir;
        path_wd_[dir.native()] = wd;
        return wd;
    }

    // Registers every directory below `dir`; links are never followed.
    void add_children(const std::filesystem::path& top) {
        std::vector<std::filesystem::path> stack{top};
        while (!stack.empty()) {
            std::filesystem::path dir = std::move(stack.back());
            stack.pop_back();
            auto items = files_->list_dir(dir);
            if (!items.ok()) continue;
            for (const auto& item : *items) {
                if (inotify_skipped_name(item.name)) continue;
                std::filesystem::path child = dir / item.name;
                if (!item.meta || !item.meta->is_dir()) continue;
                if (add_watch(child) < 0) {
                    watch_failed(errno, child);
                    continue;
                }
                stack.push_back(std::move(child));
            }
        }
    }

    // With `quiet_refusal`, a refusal of the folder's watch is not told of: it is
    // tried when its mode changes.
    void add_tree(const std::filesystem::path& dir, bool quiet_refusal = false) {
        if (inotify_skipped_name(dir.filename().native())) return;
        if (auto st = files_->lstat(dir); !st.ok() || !st->is_dir()) return;
        if (add_watch(dir) < 0) {
            if (!(quiet_refusal && watch_refused(errno))) watch_failed(errno, dir);
            return;
        }
        add_children(dir);
    }

    bool watched(const std::filesystem::path& dir) {
        std::lock_guard l(mu_);
        return path_wd_.count(dir.native()) != 0;
    }

    // A folder whose mode changed may be open to the program now: it, or
    // the folders in it that could not be watched while it was closed, get
    // their watches, so that what comes into them is told of from then on.
    // One still closed is not told of again: the library follows it.
    void watch_opened(const std::filesystem::path& dir) {
        if (!watched(dir)) return add_tree(dir, true);
        auto items = files_->list_dir(dir);
        if (!items.ok()) return;
        for (const auto& item : *items) {
            if (inotify_skipped_name(item.name) || !item.meta || !item.meta->is_dir()) continue;
            std::filesystem::path child = dir / item.name;
            if (!watched(child)) add_tree(child, true);
        }
    }

    // A folder short of a watch for want of watches or memory is kept and
    // tried again later, with its tree: one notice tells of the episode
    // (the library scans once), not one per folder.
    void watch_failed(int e, const std::filesystem::path& dir) {
        if (!watch_may_come(e)) {
            handler_(Notification::failure(watch_error(e, dir)));
            return;
        }
        bool first = false;
        {
            std::lock_guard l(mu_);
            unwatched_.insert(dir);
            if (!short_of_watches_) {
                short_of_watches_ = first = true;
                retry_wait_ = options_.retry_wait;
                retry_at_ = std::chrono::steady_clock::now() + retry_wait_;
            }
        }
        if (first) {
            nudge();
            const std::string why = e == ENOSPC ? "inotify watch limit reached (raise fs.inotify.max_user_watches)"
                                                : std::string(std::strerror(e));
            handler_(Notification::failure(Error{
                ErrorKind::Watcher, why + "; folders without a watch are tried again later, the first: " + dir.string()}));
        }
    }

    // Wakes the dispatcher, so that it waits for the next try.
    void nudge() {
        std::lock_guard l(inject_mu_);
        nudge_ = true;
        std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
    }

    // The folders left without a watch, once their try is due. When some
    // got theirs, their changes meanwhile went unseen: the library scans.
    void retry_unwatched() {
        std::vector<std::filesystem::path> dirs;
        std::filesystem::path root;
        {
            std::lock_guard l(mu_);
            if (!short_of_watches_ || std::chrono::steady_clock::now() < retry_at_) return;
            dirs.assign(unwatched_.begin(), unwatched_.end());
            unwatched_.clear();
            root = root_;
        }
        std::int64_t watched = 0;
        for (const auto& dir : dirs) {
            {
                std::lock_guard l(mu_);
                if (path_wd_.count(dir.native())) continue;
            }
            if (!below_or_same(dir, root)) continue;
            if (auto st = files_->lstat(dir); !st.ok() || !st->is_dir()) continue;  // gone meanwhile
            if (add_watch(dir) < 0) {
                const int e = errno;
                if (watch_may_come(e)) {
                    std::lock_guard l(mu_);
                    unwatched_.insert(dir);
                } else {
                    handler_(Notification::failure(watch_error(e, dir)));
                }
                continue;
            }
            add_children(dir);
            ++watched;
        }
        {
            std::lock_guard l(mu_);
            if (unwatched_.empty()) {
                short_of_watches_ = false;
            } else {
                retry_wait_ = std::min<std::chrono::milliseconds>(2 * retry_wait_, kMostRetryWait);
                retry_at_ = std::chrono::steady_clock::now() + retry_wait_;
            }
        }
        if (watched == 0) return;
        log::info(kInotifyTarget, "Folders without a watch are watched again", {{"folders", watched}});
        handler_(Notification::failure(Error{ErrorKind::Watcher, "folders without a watch are watched again"}));
    }

    // When the dispatcher is next to try the folders left without a watch.
    std::optional<std::chrono::steady_clock::time_point> retry_due() {
        std::lock_guard l(mu_);
        if (!short_of_watches_) return std::nullopt;
        return retry_at_;
    }

    void forget_tree(const std::filesystem::path& dir) {
        std::lock_guard l(mu_);
        for (auto it = wd_path_.begin(); it != wd_path_.end();) {
            if (below_or_same(it->second, dir)) {
                ::inotify_rm_watch(fd_, it->first);
                path_wd_.erase(it->second.native());
                it = wd_path_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(unwatched_, [&](const std::filesystem::path& p) { return below_or_same(p, dir); });
    }

    void rename_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::lock_guard l(mu_);
        for (auto& [wd, p] : wd_path_) {
            if (!below_or_same(p, from)) continue;
            std::filesystem::path rest = p.lexically_relative(from);
            path_wd_.erase(p.native());
            p = rest == "." ? to : to / rest;
            path_wd_[p.native()] = wd;
        }
        std::set<std::filesystem::path> moved;
        for (auto it = unwatched_.begin(); it != unwatched_.end();) {
            if (!below_or_same(*it, from)) {
                ++it;
                continue;
            }
            std::filesystem::path rest = it->lexically_relative(from);
            moved.insert(rest == "." ? to : to / rest);
            it = unwatched_.erase(it);
        }
        unwatched_.merge(moved);
    }

    std::optional<std::filesystem::path> path_of(const InotifyRecord& r) {
        std::lock_guard l(mu_);
        auto it = wd_path_.find(r.wd);
        if (it == wd_path_.end()) return std::nullopt;
        return r.name.empty() ? it->second : it->second / r.name;
    }

    void read_loop(Sender<InotifyRecord> out) {
        alignas(inotify_event) char buf[65536];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t v = 0;
                (void)::read(wake_, &v, sizeof v);
                bool inject = false, nudge = false;
                {
                    std::lock_guard l(inject_mu_);
                    inject = std::exchange(inject_overflow_, false);
                    nudge = std::exchange(nudge_, false);
                }
                if (inject) (void)out.send(InotifyRecord{-1, IN_Q_OVERFLOW, 0, {}});
                if (nudge) (void)out.send(InotifyRecord{-1, 0, 0, {}});
                if (stopping_.load()) break;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            std::uint64_t base = 0;
            ssize_t len = stream_->read(buf, sizeof buf, base);
            if (len <= 0) {
                if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                break;
            }
            for (char* p = buf; p < buf + len;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                InotifyRecord r{ev->wd, ev->mask, ev->cookie, {}};
                if (ev->len > 0) r.name = std::string(ev->name, ::strnlen(ev->name, ev->len));
                p += sizeof(inotify_event) + ev->len;
                r.end = base + static_cast<std::uint64_t>(p - buf);
                (void)out.send(std::move(r));
            }
        }
    }

    void emit(Notification n, std::uint64_t at) {
        n.position = at;
        handler_(std::move(n));
    }

    void dispatch_loop(Receiver<InotifyRecord> in) {
        std::optional<InotifyRecord> held;
        for (;;) {
            InotifyRecord r;
            if (held) {
                r = std::move(*held);
                held.reset();
            } else {
                retry_unwatched();
                const auto due = retry_due();
                auto got = due ? in.recv_deadline(*due) : in.recv();
                if (!got.ok()) {
                    if (got.error().kind == RecvErrorKind::timeout) continue;
                    break;
                }
                r = std::move(*got);
            }
            // Only once the debouncer has had the record's notices.
            stream_->mark_handled(dispatch(r, in, held));
        }
    }

    // Hands one record on; returns the stream position handled through (a
    // move's second half may be taken with it).
    std::uint64_t dispatch(const InotifyRecord& r, Receiver<InotifyRecord>& in, std::optional<InotifyRecord>& held) {
        const std::uint64_t at = r.end;
        if (r.mask & IN_Q_OVERFLOW) {
            log::warn(kInotifyTarget, "inotify queue overflow: notices were lost");
            handler_(Notification::failure(Error{ErrorKind::Watcher, "inotify queue overflow"}));
            return at;
        }
        {
            std::unique_lock l(mu_);
            if (parent_wd_ >= 0 && r.wd == parent_wd_) {
                const bool gone = (r.mask & (IN_DELETE | IN_MOVED_FROM)) && r.name == root_name_;
                const std::filesystem::path root = root_;
                l.unlock();
                if (gone) emit(Notification::of(Notification::Kind::Remove, root), at);
                return at;
            }
        }
        if (r.mask & IN_IGNORED) {
            std::lock_guard l(mu_);
            if (auto it = wd_path_.find(r.wd); it != wd_path_.end()) {
                path_wd_.erase(it->second.native());
                wd_path_.erase(it);
            }
            return at;
        }
        auto path = path_of(r);
        if (!path) return at;
        const bool is_dir = (r.mask & IN_ISDIR) != 0;
        if (r.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            bool root = false;
            {
                std::lock_guard l(mu_);
                root = r.wd == root_wd_;
            }
            if (root) emit(Notification::of(Notification::Kind::Remove, *path), at);
            return at;
        }
        if (r.mask & IN_CREATE) {
            emit(Notification::of(Notification::Kind::Create, *path), at);
            if (is_dir) add_tree(*path);
        }
        if (r.mask & IN_DELETE) emit(Notification::of(Notification::Kind::Remove, *path), at);
        if (r.mask & (IN_MODIFY | IN_CLOSE_WRITE)) emit(Notification::of(Notification::Kind::ModifyData, *path), at);
        if (r.mask & IN_ATTRIB) {
            emit(Notification::of(Notification::Kind::ModifyMetadata, *path), at);
            if (is_dir) watch_opened(*path);
        }
        if (r.mask & IN_MOVED_FROM) {
            auto next = in.try_recv();
            if (!next.ok() && next.error().kind == RecvErrorKind::empty) next = in.recv_timeout(kMovePairWait);
            if (next.ok() && (next->mask & IN_MOVED_TO) && next->cookie == r.cookie) {
                auto to = path_of(*next);
                if (to) {
                    emit(Notification::of(Notification::Kind::ModifyNameFrom, *path), at);
                    emit(Notification::of(Notification::Kind::ModifyNameTo, *to), next->end);
                    if (is_dir) rename_tree(*path, *to);
                    return next->end;
                }
            }
            // Moved out of the tree: it left.
            emit(Notification::of(Notification::Kind::Remove, *path), at);
            if (is_dir) forget_tree(*path);
            if (next.ok()) held = std::move(*next);
            return at;
        }
        if (r.mask & IN_MOVED_TO) {
            // Moved in from outside: it arrived.
            emit(Notification::of(Notification::Kind::Create, *path), at);
            if (is_dir) add_tree(*path);
        }
        return at;
    }

    std::shared_ptr<platform::FileSystem> files_;
    InotifyOptions options_;
    int fd_;
    int wake_;
    NotificationHandler handler_;
    std::mutex mu_;
    std::filesystem::path root_;
    int root_wd_ = -1;
    int parent_wd_ = -1;
    std::string root_name_;
    std::unordered_map<int, std::filesystem::path> wd_path_;
    std::unordered_map<std::string, int> path_wd_;
    // Folders left without a watch while short of watches, and when they are tried next.
    std::set<std::filesystem::path> unwatched_;
    bool short_of_watches_ = false;
    std::chrono::steady_clock::time_point retry_at_;
    std::chrono::milliseconds retry_wait_{0};
    std::mutex inject_mu_;
    bool inject_overflow_ = false;
    bool nudge_ = false;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<InotifyStream> stream_;
    std::thread reader_;
    std::thread dispatcher_;
};

}  // namespace

Result<std::unique_ptr<WatchBackend>, Error> make_inotify_backend(NotificationHandler handler,
                                                                  std::shared_ptr<platform::FileSystem> files,
                                                                  InotifyOptions options) {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return err(Error{ErrorKind::Watcher, std::string("inotify_init1: ") + std::strerror(errno)});
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return err(Error{ErrorKind::Watcher, std::string("eventfd: ") + std::strerror(errno)});
    }
    return std::unique_ptr<WatchBackend>(new InotifyBackend(fd, wake, std::move(handler), std::move(files), std::move(options)));
}

}  // namespace vellora::fs_watch
