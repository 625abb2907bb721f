// Applies one debounced file-system event to the library: new files and
// folders become entries, renames and moves follow in the records, removed
// items leave the library (or stay as cloud-only entries), changed files get
// their content facts again. Runs on "syncer-worker", one event at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"
#include "libs/fs_watch/event.h"
#include "libs/fs_watch/ignore.h"
#include "libs/paths/paths.h"
#include "vellora_core/context/context.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/util/error.h"

namespace vellora::core::syncer::handler {

// The files and folders a walk or a scan passed over because the system
// refused the program reading them, to be taken in once a change of their
// mode opens them. `spared`: the entry the scan left as it was because the
// file may be its own, moved. Past `kMostKept` paths the rest are only
// counted: what they hold waits for the next start's scan, which reads
// every folder, so a folder of countless closed files cannot grow the list
// without end.
struct RefusedPaths {
    static constexpr std::size_t kMostKept = 10000;
    struct Item {
        std::filesystem::path path;
        std::optional<std::int64_t> spared;
    };
    std::vector<Item> items;
    std::size_t dropped = 0;
    void add(std::filesystem::path path, std::optional<std::int64_t> spared = std::nullopt) {
        if (items.size() < kMostKept)
            items.push_back(Item{std::move(path), spared});
        else
            ++dropped;
    }
    bool empty() const { return items.empty() && dropped == 0; }
};

// With `out_of_step`, the folders are added to it whose entries the event
// left apart from their files (an entry under a name that holds no file of
// its own, a file no entry names): its notices were read against an older
// library, and only a scan of the folder once the notices settle brings them
// together again. With `unread`, the files and folders are added to it that
// a folder's walk passed over because the system refused reading them.
Result<void, Error> handle_fs_event(Context& ctx, fs::FsContext& fsx, const fs_watch::FsEvent& event,
                                    std::vector<std::int64_t>* out_of_step = nullptr, RefusedPaths* unread = nullptr);
// After `event` was handled: a new folder that moved or went away while it
// was walked. Its entry is in the library, the folder no longer at that path,
// and no notice will ever tell of the items the walk did not reach.
bool walk_cut_short(Context& ctx, const fs_watch::FsEvent& event);
// Whether a failure to handle an event came from the machine or the database
// rather than from the event's own file (gone, unreadable, a name that cannot
// be taken): the file is still there to take in once the resource is back,
// and no notice will tell of it again.
bool held_back_by_resources(const Error& e);
// Whether the system refused the program the event's file (a file made
// closed and opened a moment later, as some copy tools do): the change of its
// attributes that opens it is the only notice that will tell of it again.
bool refused_reading(const Error& e);
Result<void, Error> handle_create_file(Context& ctx, fs::FsContext& fsx, paths::AbsPath path);
Result<void, Error> handle_create_folder(Context& ctx, fs::FsContext& fsx, paths::AbsPath path,
                                         RefusedPaths* unread = nullptr);
Result<void, Error> handle_rename_folder(Context& ctx, fs::FsContext& fsx, std::int64_t id, paths::AbsPath source,
                                         paths::AbsPath destination);

// A folder entry whose path now holds a regular file: the folder is gone (the
// debouncer may have merged its removal with the file's creation into one
// write) and the file is new, so the folder leaves as a removed folder would
// and the file gets its entry. False, with nothing done, when the path holds
// no regular file or the folder is cloud-only.
Result<bool, Error> replace_folder_by_file(fs::FsContext& fsx, const db::Entry& folder, paths::AbsPath path);

// Moves a path on disk to the first free numbered variant of its name, never
// replacing what appeared there meanwhile; the name it took. With `lockdown`
// both paths are held as runtime ignores, so the watcher does not report the
// move back.
Result<std::filesystem::path, Error> move_aside(platform::FileSystem& files, const std::filesystem::path& path,
                                                const fs_watch::IgnoreRules* lockdown = nullptr);

}  // namespace vellora::core::syncer::handler
