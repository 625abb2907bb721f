// The file-system watcher of one library: the thread "fs-events-watcher"
// runs a debouncer over the library root and forwards every debounced event
// on the library's file-system event channel. The library's PathInfoProvider
// answers from the entry store and the disk; it never writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "libs/fs_watch/debouncer.h"
#include "libs/fs_watch/event.h"
#include "libs/fs_watch/ignore.h"
#include "platform/file_system.h"
#include "vellora_core/context/services.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::syncer {

class LibraryPathInfo final : public fs_watch::PathInfoProvider {
public:
    // `root_index`: the root's file index read when the watch started.
    LibraryPathInfo(db::fe::FeStore store, std::optional<std::uint64_t> root_index,
                    std::shared_ptr<platform::FileSystem> files);
    std::optional<fs_watch::PathInfo> info_in_library(const std::filesystem::path& path) override;
    std::optional<fs_watch::PathInfo> info_on_disk(const std::filesystem::path& path) override;
    void on_event(const fs_watch::FsEvent& event) override;

private:
    db::fe::FeStore store_;
    std::optional<std::uint64_t> root_index_;
    std::shared_ptr<platform::FileSystem> files_;
};

struct WatcherOptions {
    std::chrono::milliseconds window{1000};
    fs_watch::BackendFactory backend;  // inotify when empty
};

class LibraryWatcher;

// Never fails: a watch that cannot start is logged and the library goes on
// without it. What it looks at on disk it reads through `files`.
std::shared_ptr<FsWatcher> start_watcher(Sender<FsEventPtr> out, db::fe::FeStore store, fs_watch::IgnoreRules rules,
                                         const std::filesystem::path& root, std::shared_ptr<platform::FileSystem> files,
                                         WatcherOptions options = {});

// Tests: inject an overflow into a running watcher's back end.
void inject_overflow(FsWatcher& watcher);

// Benchmarks: the most paths the debouncer has held pending at once, and the
// events the watcher has passed on, since it started.
struct WatcherCounts {
    std::size_t peak_pending = 0;
    std::uint64_t delivered = 0;
};
WatcherCounts watcher_counts(FsWatcher& watcher);

}  // namespace vellora::core::syncer
