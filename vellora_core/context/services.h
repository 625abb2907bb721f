// The services of an open library that the context hands out but that other
// parts of the core implement: the login, the cloud connection, the task
// runner, the stores beside main.db, the search index, the entry-state
// processor, the block fetcher and the syncer worker. Each is the small face
// its callers here need; the owning subsystem implements it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "libs/files/block.h"
#include "libs/fs_watch/event.h"
#include "vellora_core/db/model.h"
#include "vellora_core/query/model.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/context/fetch_handle.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

struct Context;

// The library's login, assembled in steps (tokens, then the device, then the
// account); only the complete triple counts as logged in, is persisted and is
// announced. Readers take copies; no lock is held across a call.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    // A copy of the complete login, or none.
    virtual std::optional<records::Auth> get_auth() const = 0;
    virtual bool is_logged_in() const { return get_auth().has_value(); }
    // The tokens in any state that holds them.
    virtual std::optional<records::Token> token() const = 0;
    // The device record of a login in progress or complete.
    virtual std::optional<records::Device> device() const = 0;
    virtual Result<void, Error> set_token(records::Token token) = 0;
    virtual Result<void, Error> set_device(records::Device device) = 0;
    virtual Result<void, Error> set_account(records::Account account) = 0;
    virtual Result<void, Error> save_auth(records::Auth auth) = 0;
    virtual Result<void, Error> delete_auth() = 0;
    // The core event loop has published one of the posted changes; a login
    // waits for its change to be published before it reports its own status.
    virtual void change_published() {}
    virtual void wait_changes_published(std::chrono::milliseconds limit) { (void)limit; }
};

// The cloud calls the library's own operations make (login, update check);
// the cloud client implements them, and the rest of its typed calls are its own.
struct LoginReply {
    records::Token token;
    records::Device device;
};
class CloudApi {
public:
    virtual ~CloudApi() = default;
    // The token request of a login; the reply's device is required.
    virtual Result<LoginReply, Error> login(const records::GrantType& grant) = 0;
    virtual Result<records::Account, Error> get_current_account() = 0;
    // Logins and logouts of one library run one at a time under this lock,
    // the one the token refresh takes.
    virtual std::recursive_mutex& account_lock() = 0;
};

// The connection to the cloud, started and stopped with synchronisation.
class CloudConnection {
public:
    virtual ~CloudConnection() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Closed until the connection reports otherwise.
    virtual records::ConnectionState state() const { return records::ConnectionState::Closed; }
};

// What the cloud connection tells the core event loop.
namespace remote_notification {
struct NewEvent {};
struct AccountChanged {};
struct HashtreeChanged {
    bool changed = false;
};
struct ConnectionStateChanged {
    records::ConnectionState state = records::ConnectionState::Init;
};
}  // namespace remote_notification
using RemoteNotification = std::variant<remote_notification::NewEvent, remote_notification::AccountChanged,
                                        remote_notification::HashtreeChanged, remote_notification::ConnectionStateChanged>;

// Jobs the library, the operations and the context ask the task runner for.
namespace job {
struct Initialize {
    friend bool operator==(const Initialize&, const Initialize&) = default;
};
struct CheckEntryState {
    friend bool operator==(const CheckEntryState&, const CheckEntryState&) = default;
};
struct Periodic {
    friend bool operator==(const Periodic&, const Periodic&) = default;
};
struct IndexRebuild {
    friend bool operator==(const IndexRebuild&, const IndexRebuild&) = default;
};
struct ThumbsRemake {
    friend bool operator==(const ThumbsRemake&, const ThumbsRemake&) = default;
};
struct DeleteEntry {
    std::int64_t id = 0;
    friend bool operator==(const DeleteEntry&, const DeleteEntry&) = default;
};
struct IndexAdd {
    std::int64_t id = 0;
    friend bool operator==(const IndexAdd&, const IndexAdd&) = default;
};
struct IndexDelete {
    std::int64_t id = 0;
    friend bool operator==(const IndexDelete&, const IndexDelete&) = default;
};
struct IndexUpdateAll {
    std::int64_t id = 0;
    friend bool operator==(const IndexUpdateAll&, const IndexUpdateAll&) = default;
};
struct UpdateFolderCounters {
    std::int64_t id = 0;
    friend bool operator==(const UpdateFolderCounters&, const UpdateFolderCounters&) = default;
};
struct Cleanup {
    std::optional<std::string> file_hash;
    std::optional<std::filesystem::path> cache_path;
    friend bool operator==(const Cleanup&, const Cleanup&) = default;
};
struct IndexCommit {
    friend bool operator==(const IndexCommit&, const IndexCommit&) = default;
};
struct Recycling {
    friend bool operator==(const Recycling&, const Recycling&) = default;
};
}  // namespace job
// In the order of their stored names' table.
using Job = std::variant<job::CheckEntryState, job::IndexAdd, job::IndexCommit, job::IndexDelete, job::IndexUpdateAll,
                         job::IndexRebuild, job::Initialize, job::Periodic, job::ThumbsRemake,
                         job::UpdateFolderCounters, job::DeleteEntry, job::Cleanup, job::Recycling>;

// One run request.
struct JobRun {
    Job job;
    std::int32_t priority = 1;
    std::optional<std::chrono::milliseconds> delay;
    bool transient = false;
    std::vector<JobRun> cascades;  // scheduled when the job is done
    friend bool operator==(const JobRun&, const JobRun&) = default;
};

// The request kinds of the task runner's channel.
inline constexpr std::uint8_t kSchedule = 0;
inline constexpr std::uint8_t kScheduleReplace = 1;
inline constexpr std::uint8_t kScheduleUnique = 2;
inline constexpr std::uint8_t kDeleteSuspended = 3;
inline constexpr std::uint8_t kStop = 4;

// One message on the task runner's channel.
struct TaskRequest {
    std::uint8_t kind = kScheduleUnique;
    std::optional<JobRun> run;  // kinds 0 to 2
    std::optional<std::chrono::system_clock::time_point> cutoff;  // kind 3
};

// The sending end of the task runner's request channel; Error::ChannelSend
// when the runner refuses the request.
class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // A request of kind 2.
    virtual Result<void, Error> schedule(JobRun run) = 0;
    virtual Result<void, Error> send_command(std::uint8_t kind, JobRun run) {
        (void)kind;
        return schedule(std::move(run));
    }
    // Kind 3: drops suspended tasks due before `cutoff`.
    virtual Result<void, Error> delete_suspended(std::chrono::system_clock::time_point cutoff) {
        (void)cutoff;
        return err(Error::make(ErrorKind::ChannelSend));
    }
};

// The library's thumbnail store (thumbs.db). Keys are given without their
// family prefix: the store adds "thumb/", "icon/" or "avatar/".
class ThumbnailStore {
public:
    virtual ~ThumbnailStore() = default;
    // The row as read back after writing; a row with the same key is replaced.
    virtual Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type,
                                                     std::int32_t width, std::int32_t height,
                                                     const std::vector<std::uint8_t>& data) = 0;
    virtual Result<db::ThumbRecord, Error> put_icon(const std::string& key, const std::string& content_type,
                                                    std::int32_t width, std::int32_t height,
                                                    const std::vector<std::uint8_t>& data) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string& key) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string& key) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string& key) = 0;
    // The number of rows deleted (0 or 1).
    virtual Result<int, Error> delete_thumb(const std::string& key) = 0;
    virtual Result<int, Error> delete_icon(const std::string& key) = 0;
};

// The block-index store (blocks.db): the block lists of content this
// machine uploaded or fetched, by content hash; and the persisted tasks
// (tasks.db). The library only opens them and hands them on.
class BlockStore {
public:
    virtual ~BlockStore() = default;
    // The stored list, with size and content type absent.
    virtual Result<std::optional<files::BlockIndex>, Error> get(const std::string& file_hash) = 0;
    // Replaces a row with the same hash; the rows changed.
    virtual Result<int, Error> save(files::BlockIndex index) = 0;
    // The rows deleted (0 when there was none).
    virtual Result<int, Error> remove(const std::string& file_hash) = 0;
};
class TaskStore {
public:
    virtual ~TaskStore() = default;
};

// What one entry's search document is made from: the entry row, its chain of
// folders (the parent up to the root or the trash) and its tag names (none
// for NULL tags). The indexing jobs build it; the search index reads it.
struct EntryDoc {
    const db::Entry* entry = nullptr;
    std::vector<std::int64_t> folder_ids;
    std::optional<std::vector<std::string>> tag_names;
};

// The layout of the index's documents, kept as "index_version" in main.db:
// an index of an older layout is rebuilt.
inline constexpr std::uint32_t kIndexDocumentVersion = 9;

// The library's search index.
class SearchIndex {
public:
    virtual ~SearchIndex() = default;
    virtual Result<query::QueryResult, Error> search(const query::Query& q) = 0;
    // Counts of the matching entries per facet path below `root` ("/folder",
    // "/tag"), e.g. "/tag/10042" -> 3.
    virtual Result<std::map<std::string, std::uint64_t>, Error> facets(const query::Query& q,
                                                                       std::string_view root) = 0;
    // The number of matching entries.
    virtual Result<std::uint64_t, Error> count(const query::Query& q) = 0;
    // Commits what is pending and releases the index at shutdown.
    virtual void close() = 0;

    // The opstamp of the write, 0 when nothing was written.
    virtual std::uint64_t index_entry(const EntryDoc& doc) = 0;
    // A failing entry is logged and skipped.
    virtual void index_entries(const std::vector<EntryDoc>& docs) = 0;
    virtual std::uint64_t delete_entries(std::int64_t id) = 0;
    virtual Result<std::uint64_t, Error> commit() = 0;
    // Returns once a commit holds the write of `stamp`: a commit that ran
    // after it (another job's) counts, else this one commits.
    virtual Result<void, Error> commit_through(std::uint64_t stamp) {
        (void)stamp;
        auto r = commit();
        if (!r.ok()) return err(std::move(r).error());
        return {};
    }
    // Opens a fresh index beside the live one; nothing while one is open.
    virtual Result<void, Error> rebuild() = 0;
    // The rebuilt index replaces the live one.
    virtual Result<void, Error> finish_rebuild() = 0;
    // Removes the rebuild marker; a missing one is no error.
    virtual void clear_rebuild_mark() = 0;
    // Whether the rebuild marker (the file, or a folder of that name) is there.
    virtual bool needs_rebuild() const = 0;
    // True when the last run ended without closing the index (killed, a
    // crash): what it indexed after its last commit may be gone.
    virtual bool unclean_start() const { return false; }
    // The check after an unclean start has been done.
    virtual void clear_unclean_start() {}
    // The id and digest of every document the live generation holds.
    virtual Result<std::vector<std::pair<std::int64_t, std::uint64_t>>, Error> held_documents() {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    // The digest the document of `doc` holds once indexed.
    virtual std::uint64_t document_digest(const EntryDoc& doc) const { (void)doc; return 0; }
};

// The entry-state processor: block sync state and its queue of entries. Its
// started flag is clear when made; the library's initialisation (or the
// initialize job at its end) sets it and wakes the dispatcher, so the pipeline
// only begins once the library is in service. The flag and the wake belong to
// the implementation.
class EntryStateProcessor {
public:
    virtual ~EntryStateProcessor() = default;
    virtual records::BlockSyncState block_sync_state() const = 0;
    // Recomputes the block sync state from the queue; calls
    // Context::update_sync_state in turn.
    virtual void recompute_block_sync_state() = 0;
    virtual void enqueue(std::int64_t entry_id) = 0;
    // Starts the dispatcher (at open); it waits for the started flag.
    virtual void start(const Context& ctx) { (void)ctx; }
    virtual void shutdown() {}
    virtual void set_started() {}
    virtual bool started() const { return false; }
    // The initialize job's cloud thumbnail fetch of one entry; true when the entry got a thumbnail.
    virtual Result<bool, Error> fetch_file_thumbnail(const Context& ctx, const db::Entry& entry) {
        (void)ctx;
        (void)entry;
        return err(Error::with_text(ErrorKind::MakeThumbnail, "The thumbnail fetch is not built"));
    }
};

// The upload of an entry's content, and the entries whose existing block
// index must not be reused (uploaded again in full under new keys).
class Uploader {
public:
    virtual ~Uploader() = default;
    virtual Result<void, Error> upload(const Context& ctx, const db::Entry& entry, const std::filesystem::path& path) = 0;
    void mark_for_reupload(std::int64_t id) {
        std::unique_lock lock(mu_);
        marked_.insert(id);
    }
    bool is_marked_for_reupload(std::int64_t id) const {
        std::shared_lock lock(mu_);
        return marked_.count(id) != 0;
    }

protected:
    void unmark(std::int64_t id) {
        std::unique_lock lock(mu_);
        marked_.erase(id);
    }

private:
    mutable std::shared_mutex mu_;
    std::set<std::int64_t> marked_;
};

// The block fetcher's reports to the core event loop.
namespace fetcher_event {
struct Progress {
    std::int64_t id = 0;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};
struct Fetched {
    std::filesystem::path path;
    std::int64_t id = 0;
    std::optional<std::string> file_hash;  // a different file replaced at the target path
};
}  // namespace fetcher_event
using FetcherEvent = std::variant<fetcher_event::Progress, fetcher_event::Fetched>;

class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual Result<std::shared_ptr<FetchHandle>, Error> fetch(const db::Entry& entry) = 0;
    // Whether a download of the entry runs now.
    virtual bool is_fetching(std::int64_t entry_id) const = 0;
};

// One debounced file-system event of the watcher library; the core event loop
// only forwards it to the syncer worker.
struct FsEvent {
    fs_watch::FsEvent event;
};
using FsEventPtr = std::shared_ptr<const FsEvent>;

// The file-system watcher.
class FsWatcher {
public:
    virtual ~FsWatcher() = default;
    virtual void stop() = 0;
};

// The local file server.
class FileServer {
public:
    virtual ~FileServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual void stop() = 0;
};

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
};

}  // namespace vellora::core
