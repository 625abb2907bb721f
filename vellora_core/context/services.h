// The services of an open library that the context hands out but that other
// parts of the core implement: the login, the cloud connection, the task
// runner, the thumbnail store, the entry-state processor and the syncer worker. Each is the small face its callers here
// need; the owning subsystem implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

// The stored login; reading yields a copy or nothing.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual std::optional<records::Auth> login() const = 0;
};

// The connection to the cloud, started and stopped with synchronisation.
class CloudConnection {
public:
    virtual ~CloudConnection() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Jobs the operations and the context ask the task runner for.
namespace job {
struct CheckEntryState {
    friend bool operator==(const CheckEntryState&, const CheckEntryState&) = default;
};
struct Cleanup {
    std::optional<std::string> file_hash;
    std::optional<std::filesystem::path> cache_path;
    friend bool operator==(const Cleanup&, const Cleanup&) = default;
};
}  // namespace job
using Job = std::variant<job::CheckEntryState, job::Cleanup>;

// One run request (request kind 2 of the task runner's channel).
struct JobRun {
    Job job;
    std::int32_t priority = 1;
    std::optional<std::chrono::milliseconds> delay;
    bool transient = false;
    std::optional<std::chrono::milliseconds> repeat;  // none: no follow-up runs
    friend bool operator==(const JobRun&, const JobRun&) = default;
};

// The sending end of the task runner's request channel; Error::ChannelSend
// when the runner refuses the request.
class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    virtual Result<void, Error> schedule(JobRun run) = 0;
};

// The library's thumbnail store, keyed as the thumbnails table is ("thumb/..").
class ThumbnailStore {
public:
    virtual ~ThumbnailStore() = default;
    virtual Result<void, Error> put(const std::string& key, std::vector<std::uint8_t> data) = 0;
    virtual Result<void, Error> remove(const std::string& key) = 0;
};

// The entry-state processor: block sync state and its queue of entries.
class EntryStateProcessor {
public:
    virtual ~EntryStateProcessor() = default;
    virtual records::BlockSyncState block_sync_state() const = 0;
    // Recomputes the block sync state from the queue; calls
    // Context::update_sync_state in turn.
    virtual void recompute_block_sync_state() = 0;
    virtual void enqueue(std::int64_t entry_id) = 0;
};

// What the syncer worker is doing now. The three cloud activities count as
// event syncing.
enum class SyncerActivity : std::uint8_t { Idle, PushLocalEvents, PullRemoteEvents, HashTreeSync, Other };
enum class SyncerCommand : std::uint8_t { Pause, Resume, HashTreeSync, SyncNow };

class SyncerWorker {
public:
    virtual ~SyncerWorker() = default;
    virtual SyncerActivity activity() const = 0;
    // False when the worker's thread has ended.
    virtual bool send(SyncerCommand command) = 0;
};

}  // namespace vellora::core
