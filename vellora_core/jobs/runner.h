// The task runner of one library: the thread "task-runner" that stores the
// scheduler's runs in tasks.db, hands due tasks to "task-runner-pool" by
// priority and id, and records each job's outcome (retries, pauses,
// follow-up runs). `install` puts the store and the runner into the
// library's providers.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/dynamic_thread_pool.h"
#include "vellora_core/context/context.h"
#include "vellora_core/jobs/model.h"
#include "vellora_core/jobs/store.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::task::jobs {

struct RunnerOptions {
    // Logical processors; 0 asks the machine.
    std::size_t processors = 0;
    // The clock of task times, for the runner and its jobs; the library's when unset.
    Clock* clock = nullptr;
};

// The pool job of one task: runs `dispatch` and sends its report. A job that
// throws is reported as failed with WorkerPanic; nothing leaves the worker.
void run_pool_job(Context& ctx, Sender<JobReport>& results, const db::Task& task,
                  JobResult (*dispatch)(Context&, const db::Task&));

// The pool's size for a machine of `processors`: that many when 6 or more, else 5.
std::size_t runner_pool_size(std::size_t processors);

// The runner thread's state; touched by that thread alone.
class Runner {
public:
    Runner(Context ctx, std::shared_ptr<SqliteTaskStore> store, const RunnerOptions& options);

    // The loop; returns once Stop was received.
    void run(Receiver<TaskRequest>& commands);
    // Waits for one command or one report and handles it; an error only for a
    // command that could not be handled.
    Result<void, Error> step(Receiver<TaskRequest>& commands);
    // When the queue is empty: the due Init tasks, then due Failed ones.
    void load_due();
    // Hands queued tasks to the pool while it takes them.
    void hand_out();
    Result<void, Error> schedule(const JobRun& run);
    Result<void, Error> handle_command(TaskRequest request);
    void handle_report(JobReport report);
    // After Stop: waits for the running jobs that write the index.
    void drain_index_jobs();
    // After Stop: stores a run of kinds 0 to 2 for the next start, unrun
    // (a transient one is dropped, as it would be at any stop).
    void keep(const TaskRequest& request);
    // After Stop: does the index tasks the store holds, commits the index, and
    // removes the rows of those done.
    void run_index_tasks();

    std::size_t max_threads() const { return max_threads_; }
    bool stopped() const { return stopped_; }
    const std::deque<std::int64_t>& ready_queue() const { return ready_queue_; }
    bool is_running(std::int64_t id) const { return running_.count(id) != 0; }

private:
    // An outcome the store refused (a full disk, say): kept here and written
    // again on a back-off, its task not run again until it is stored.
    struct HeldOutcome {
        bool remove = false;
        db::TaskState status = db::TaskState::Init;
        std::int32_t run_count = 0;
        std::string message;
        db::DateTime run_at;
        std::uint32_t attempts = 0;
        db::DateTime next_try;
    };

    Result<void, Error> add_task(const db::Task& task, DuplicatePolicy policy);
    void delete_task(std::int64_t id);
    void update_task(std::int64_t id, db::TaskState status, std::int32_t run_count, const std::string& message,
                     db::DateTime run_at);
    Result<void, Error> write_outcome(std::int64_t id, const HeldOutcome& o);
    void hold_outcome(std::int64_t id, HeldOutcome o, const Error& error);
    void store_held();
    db::DateTime run_at_after(std::uint64_t secs) const;
    void make_far_rows_due(db::DateTime now);

    Context ctx_;
    std::shared_ptr<SqliteTaskStore> store_;
    std::size_t max_threads_;
    DynamicThreadPool pool_;
    std::deque<std::int64_t> ready_queue_;
    std::map<std::int64_t, db::Task> transient_;
    std::map<std::int64_t, db::Task> running_;
    std::map<std::int64_t, HeldOutcome> held_;
    bool stopped_ = false;
    // The time of the last load, to see the clock go back.
    std::optional<db::DateTime> last_load_;
    bool look_far_ = true;
    bool far_failed_ = false;
    Sender<JobReport> results_tx_;
    Receiver<JobReport> results_rx_;
};

// The library's handle on its runner thread.
class TaskRunnerHandle : public library::TaskRunner {
public:
    // Starts "task-runner"; none when the thread cannot be made.
    static std::shared_ptr<TaskRunnerHandle> start(const Context& ctx, std::shared_ptr<SqliteTaskStore> store,
                                                   Receiver<TaskRequest> commands, const RunnerOptions& options);
    // Sends Stop and waits for the thread; Error::ChannelSend when the runner is gone.
    Result<void, Error> stop() override;
    void keep(std::vector<TaskRequest> runs) override;
    void run_index_tasks() override;
    ~TaskRunnerHandle() override;

private:
    std::shared_ptr<TaskScheduler> scheduler_;
    std::shared_ptr<Runner> runner_;
    std::mutex mu_;
    std::thread thread_;
};

void install(library::Providers& providers, RunnerOptions options = {});

}  // namespace vellora::core::task::jobs
