// The debouncer: raw notifications in, one pending event per path, merged
// (merge()), held back by the timer until the path has settled, then turned
// into FsEvent lists, rescanned and sent on the output channel.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "libs/fs_watch/event.h"
#include "libs/fs_watch/ignore.h"
#include "libs/fs_watch/notification.h"
#include "libs/fs_watch/timer.h"

namespace vellora::fs_watch {

struct Unit {};

class Debouncer {
public:
    // The back end defaults to inotify; tests give their own and feed
    // handle_event() with synthetic notifications.
    static Result<std::unique_ptr<Debouncer>, Error> create(Sender<std::vector<FsEvent>> output, Receiver<Unit> stop,
                                                            std::chrono::milliseconds timeout, IgnoreRules rules,
                                                            std::unique_ptr<PathInfoProvider> provider,
                                                            std::shared_ptr<platform::FileSystem> files,
                                                            BackendFactory backend = {});
    ~Debouncer();
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    Result<void, Error> watch(const std::filesystem::path& root);
    Result<void, Error> unwatch(const std::filesystem::path& root);
    void inject_overflow();

    // The notification handler (called by the back end's thread).
    void handle_event(Notification n);
    // The number of pending paths now.
    std::size_t pending_count() const;
    std::size_t peak_pending() const;

    struct Pending {
        DebouncedEventKind kind;
        std::optional<std::uint64_t> timer;
        std::optional<std::chrono::steady_clock::time_point> last_write;
    };
    struct PendingRemove {
        std::filesystem::path path;
        std::optional<std::uint64_t> timer;
    };

private:
    Debouncer(Sender<std::vector<FsEvent>> output, Receiver<Unit> stop, std::chrono::milliseconds timeout,
              IgnoreRules rules, std::unique_ptr<PathInfoProvider> provider);
    void run_loop(Receiver<PathList> timer_rx, Receiver<Unit> stop, Receiver<Unit> quit);
    void insert_and_schedule(const std::filesystem::path& path, DebouncedEventKind kind);
    void insert_or_merge(const std::filesystem::path& path, DebouncedEventKind kind, PathList& touched);
    void drop_below(const std::filesystem::path& folder);
    std::vector<FsEvent> flush(PathList paths);
    void to_fs_events(const std::filesystem::path& path, const DebouncedEventKind& kind, std::vector<FsEvent>& out);
    void remove_held(std::optional<PendingRemove> r);
    void note_peak();

    Sender<std::vector<FsEvent>> output_;
    IgnoreRules rules_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex mu_;
    std::optional<std::filesystem::path> rename_from_;
    std::unordered_map<std::string, Pending> pending_;
    std::unique_ptr<PathInfoProvider> provider_;
    std::shared_ptr<platform::FileSystem> files_;  // what tells a written file from a folder
    std::optional<PendingRemove> pending_remove_;
    // The paths of this flush that could not be looked at.
    struct Unreadable {
        std::filesystem::path first;
        std::error_code error;
        std::size_t count = 0;
    };
    std::optional<Unreadable> unreadable_;
    std::unique_ptr<DebounceTimer> timer_;
    std::size_t peak_ = 0;
    Sender<Unit> quit_;
    std::thread loop_;
    std::unique_ptr<WatchBackend> backend_;
};

}  // namespace vellora::fs_watch
