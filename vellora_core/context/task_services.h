// The jobs of the task runner, the requests on its channel and the sending
// end the library, the operations and the context schedule through.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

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
    // The runs of kinds 0 to 2 that the runner could no longer take (it had
    // stopped), in the order they came; taken once.
    virtual std::vector<TaskRequest> take_refused() { return {}; }
};

// The persisted tasks (tasks.db); the library only opens it and hands it on.
class TaskStore {
public:
    virtual ~TaskStore() = default;
};

}  // namespace vellora::core
