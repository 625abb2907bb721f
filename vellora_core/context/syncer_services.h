// The syncer worker as the core sees it: its commands, its activity, the
// file-system events and hash-tree changes it is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/channel.h"
#include "libs/fs_watch/event.h"

namespace vellora::core {

// One debounced file-system event of the watcher library; the core event loop
// only forwards it to the syncer worker.
struct FsEvent {
    fs_watch::FsEvent event;
    // A folder the program itself just moved on disk (CreateFolder at its new
    // place): notices under its old path are lost, so its tree is scanned too
    // once they have settled.
    bool moved_by_program = false;
};
using FsEventPtr = std::shared_ptr<const FsEvent>;

// What the syncer worker is doing now. The three cloud activities count as
// event syncing.
enum class SyncerActivity : std::uint8_t { Idle, PushLocalEvents, PullRemoteEvents, HashTreeSync, Other };
// The activity the worker reports as one byte: 3, 4 and 5 are its cloud activities.
SyncerActivity syncer_activity_of(std::uint8_t byte);

// The worker's commands, by kind.
enum class SyncerCommand : std::uint8_t {
    Shutdown = 0,
    Pause = 1,
    Resume = 2,
    SyncNow = 3,
    Scan = 4,
    Import = 5,
    ImportRemote = 6,
    Push = 7,
    Pull = 8,
    HashTreeSync = 9,
    RemoteHashTreeChanged = 10,
};

// The answer to a Scan, Import or ImportRemote request: the failure's text, if any.
struct SyncerReply {
    std::optional<std::string> failure;
};

// The record kinds of the hash tree; a folder's attributes are a leaf of
// their own beside its entry's.
enum class LeafKind : std::uint16_t { Entry = 0, Folder = 1, TagGroup = 2, Tag = 3 };
// Entry, Folder, TagGroup, Tag; "Unknown" for any other number.
std::string_view leaf_kind_name(LeafKind kind);

// The messages of the worker's hash-tree channel.
struct HashTreeEvent {
    // Recompute the record's leaf from its current row.
    struct Insert {
        LeafKind kind = LeafKind::Entry;
        std::int64_t id = 0;
        friend bool operator==(const Insert&, const Insert&) = default;
    };
    // Store a tombstone under the record's leaf.
    struct MarkDelete {
        LeafKind kind = LeafKind::Entry;
        std::int64_t id = 0;
        std::int32_t revision = 0;
        friend bool operator==(const MarkDelete&, const MarkDelete&) = default;
    };
    // Derive the whole tree again from the database.
    struct Rebuild {
        friend bool operator==(const Rebuild&, const Rebuild&) = default;
    };
    // Bring the nodes above the changed leaves up to date.
    struct Update {
        friend bool operator==(const Update&, const Update&) = default;
    };
    using Variant = std::variant<Insert, MarkDelete, Rebuild, Update>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, HashTreeEvent>)
    HashTreeEvent(T&& t) : value(std::forward<T>(t)) {}
    HashTreeEvent() = default;

    Variant value;
    friend bool operator==(const HashTreeEvent&, const HashTreeEvent&) = default;
};

class SyncerWorker {
public:
    virtual ~SyncerWorker() = default;
    virtual SyncerActivity activity() const = 0;
    // False when the worker's thread has ended.
    virtual bool send(SyncerCommand command) = 0;
    // Scan, Import and ImportRemote carry the sending end of a one-slot reply
    // channel; false (and the sender dropped) when it cannot be delivered.
    virtual bool send_request(SyncerCommand kind, OneshotSender<SyncerReply> reply) {
        (void)kind;
        (void)reply;
        return false;
    }
    virtual bool send_hash_tree(HashTreeEvent change) {
        (void)change;
        return false;
    }
    virtual bool send_fs_event(FsEventPtr event) {
        (void)event;
        return false;
    }
    // The byte the worker reported, stored under the activity cell's write lock.
    virtual void store_activity(std::uint8_t byte) { (void)byte; }
    // Waits up to `limit` for the worker's thread to end; true once it has.
    virtual bool wait_finished(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }
    // The final drain stops after the event at hand; what is queued is left
    // to the next start's scan.
    virtual void stop_after_current() {}
    // The library begins to stop (and sends Shutdown once its other services
    // are down): a scan, an import or a folder's walk under way stops at its
    // next item, leaving the rest to the next start's scan.
    virtual void begin_stop() {}
    // True after begin_stop or Shutdown.
    virtual bool stopping() const { return false; }
};

}  // namespace vellora::core
