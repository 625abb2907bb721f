// The records of the task runner: what a job answers (`JobOutcome`, `JobError`,
// `JobReport`), the text forms kept in tasks.db (a job's `data`, a `cascades`
// list of runs) and the making of a `Task` from a `JobRun`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "libs/codec/error.h"
#include "vellora_core/context/task_services.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::codec {
class Value;
}

namespace vellora::core::task::jobs {

// The stored kinds of work (not the pool's closure, task::Job).
using Job = core::Job;

// What a job reports about itself, as opposed to a failure of the system.
struct JobError {
    enum class Kind : std::uint8_t { WorkerPanic, Custom };
    Kind kind = Kind::WorkerPanic;
    std::string message;  // Custom only
    friend bool operator==(const JobError&, const JobError&) = default;
};
// {"error":"worker_panic"}; a custom error carries its text under "message".
std::string job_error_json(const JobError& e);

namespace outcome {
struct Done {};
struct Failed {
    JobError error;
};
struct Retry {
    std::uint64_t secs = 0;
};
struct Skipped {};
struct Suspended {
    JobError error;
};
struct Paused {};
}  // namespace outcome
using JobOutcome = std::variant<outcome::Done, outcome::Failed, outcome::Retry, outcome::Skipped, outcome::Suspended,
                                outcome::Paused>;
using JobResult = Result<JobOutcome, Error>;

// A finished job's result for its task, sent back to the runner thread.
struct JobReport {
    JobResult result;
    std::int64_t task_id = 0;
};

// The stored name of a job ("index_add").
std::string_view job_name(const Job& job);
// "IndexAdd { id: 42 }".
std::string job_debug(const Job& job);

// The `data` text: compact, keys in byte order ({"id":"42","type":"index_add"}).
std::string job_data_text(const Job& job);
// A `cascades` text: the runs in declaration order, "type" first in each job.
std::string runs_text(const std::vector<JobRun>& runs);

// Readers of the stored texts. A job is an object tagged by "type" anywhere in
// it, or an array of the name and the fields; ids read from strings or
// numbers; a key given twice is refused.
Result<Job, codec::Error> read_job(std::string_view text);
Result<Job, codec::Error> read_job_value(const codec::Value& v);
Result<std::vector<JobRun>, codec::Error> read_runs(std::string_view text);

// The task of a run: a new id, now as its times, the key the SHA-1 of `data`
// and `cascades`. A delayed run is due later and stored with priority 1.
Result<db::Task, Error> make_task(const JobRun& run, db::Flake& ids, const Clock& clock);

}  // namespace vellora::core::task::jobs
