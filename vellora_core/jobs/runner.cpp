#include "vellora_core/jobs/runner.h"

#include <system_error>

#include "base/log.h"
#include "base/thread_guard.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/util/time.h"

namespace vellora::core::task::jobs {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kRunnerTarget = "vellora_core::task::runner";
// Failed reads of one hand-out pass before it goes back to the step, so that
// commands and Stop are still received while the database keeps failing.
constexpr int kRunnerReadRetries = 3;
// The waits between writes of an outcome the store refused follow the
// retries of a failing job (1, 3, 5, ... seconds), up to this one.
constexpr std::uint32_t kHeldMaxWaitSecs = 21;
// The farthest ahead any run is put: the hourly periodic run (retries wait
// seconds), and a minute for a clock slewed back a little. A row due later
// was stored under a clock that has since been put back.
constexpr auto kFarthestDue = 3600s + 60s;

DynamicThreadPool runner_pool(std::size_t max_threads) {
    return dynamic_thread_pool::Builder()
        .name("task-runner-pool")
        .max_threads(max_threads)
        .min_threads(0)
        .keep_alive(1s)
        .build();
}

bool index_job(const db::Task& task) {
    return task.name == "index_add" || task.name == "index_commit" || task.name == "index_update_all";
}

// Jobs whose result is read from the library when they run: one that has
// started may have read it before the change that asks for it again.
bool reads_when_run(const db::Task& task) { return index_job(task) || task.name == "update_folder_counters"; }

}  // namespace

std::size_t runner_pool_size(std::size_t processors) { return processors >= 6 ? processors : 5; }

Runner::Runner(Context ctx, std::shared_ptr<SqliteTaskStore> store, const RunnerOptions& options)
    : ctx_(std::move(ctx)),
      store_(std::move(store)),
      max_threads_(runner_pool_size(options.processors ? options.processors
                                                       : std::max(1u, std::thread::hardware_concurrency()))),
      pool_(runner_pool(max_threads_)) {
    if (options.clock) ctx_.clock = options.clock;
    auto [tx, rx] = Channel<JobReport>::unbounded();
    results_tx_ = std::move(tx);
    results_rx_ = std::move(rx);
}

void Runner::run(Receiver<TaskRequest>& commands) {
    // Before any task, whatever the library's status: after a run that never
    // closed the index, what main.db holds and the index lost is indexed
    // again, so searches need not wait for the tasks the killed run left.
    if (auto r = indexing::index_check_unclean(ctx_, ctx_); !r.ok()) {
        log::error(kRunnerTarget, "failed to check the index against main.db", {{"error", r.error().log_debug()}});
    }
    while (true) {
        if (auto r = step(commands); !r.ok()) {
            log::error(kRunnerTarget, "Failed to recv/handle message", {{"error", r.error().log_debug()}});
        }
        if (stopped_) break;
        load_due();
        hand_out();
    }
    drain_index_jobs();
    // Requests that came after the Stop wait in tasks.db for the next open.
    for (auto r = commands.try_recv(); r.ok(); r = commands.try_recv()) keep(*r);
    // Outcomes of other jobs still running can no longer arrive: their rows
    // stay and run again at the next open.
    results_rx_.reset();
    results_tx_.reset();
}

// The index closes once the runner is gone and the stop's last rows are in:
// a write landing after that would mark it for a full rebuild at the next
// start. A rebuild is left to run out, its marker already stands.
void Runner::drain_index_jobs() {
    auto writing = [this] {
        for (const auto& [id, task] : running_) {
            if (index_job(task) || task.name == "index_delete") return true;
        }
        return false;
    };
    while (writing()) {
        auto ready = wait_any({&results_rx_}, std::chrono::steady_clock::now() + 1000ms);
        if (!ready.ok()) continue;
        auto report = results_rx_.try_recv();
        if (report.ok()) handle_report(std::move(*report));
    }
}

// The index closes once the library's last write is in: the index tasks the
// stop leaves (the runner's backlog, the runs of the changes the stop itself
// wrote) are done here first, so that the index it closes holds every row.
// They ask for no further runs: the one commit below holds them all. Bounded
// as the drain is, so that a large backlog does not hold the stop.
void Runner::run_index_tasks() {
    // Without an index nothing would take them: they wait for the next start.
    if (!ctx_.search) return;
    auto tasks = store_->load_named({"index_add", "index_delete", "index_update_all", "index_commit"});
    if (!tasks.ok()) {
        log::error(kRunnerTarget, "Failed to read the index tasks left by the stop", {{"error", tasks.error().log_debug()}});
        return;
    }
    if (tasks->empty()) return;
    Context quiet = ctx_;
    quiet.scheduler.reset();
    std::vector<std::int64_t> done;
    // As briefly as the drain: what is not done by then waits for the next start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const db::Task& task : *tasks) {
        if (std::chrono::steady_clock::now() > until) break;
        // Runs to follow the task's own are the runner's to schedule: such a task waits for the next start.
        auto runs = read_runs(task.cascades);
        if (!runs.ok() || !runs->empty()) continue;
        JobResult r = JobOutcome{outcome::Failed{JobError{}}};
        try {
            r = dispatch_job(quiet, task);
        } catch (...) {
            log::error(kRunnerTarget, "An index task left by the stop threw", {{"task", task.debug()}});
        }
        if (r.ok() && (std::holds_alternative<outcome::Done>(*r) || std::holds_alternative<outcome::Skipped>(*r)))
            done.push_back(task.id);
    }
    // Unless the index took them, their rows stay for the next start.
    if (auto c = indexing::index_of(ctx_, ctx_)->commit(); !c.ok()) {
        log::error(kRunnerTarget, "Failed to commit the index tasks left by the stop", {{"error", c.error().log_debug()}});
        return;
    }
    if (auto r = store_->remove_all(done); !r.ok()) {
        log::warn(kRunnerTarget, "Failed to remove the index tasks done at the stop", {{"error", r.error().log_debug()}});
    }
    log::info(kRunnerTarget, "Index tasks left by the stop done",
              {{"done", std::to_string(done.size())}, {"left", std::to_string(tasks->size() - done.size())}});
}

void run_pool_job(Context& ctx, Sender<JobReport>& results, const db::Task& task,
                  JobResult (*dispatch)(Context&, const db::Task&)) {
    try {
        JobResult r = dispatch(ctx, task);
        (void)results.send(JobReport{std::move(r), task.id});
    } catch (...) {
        log::error(kRunnerTarget, "worker thread panic guard hit, cleanup task");
        (void)results.send(JobReport{JobOutcome{outcome::Failed{JobError{}}}, task.id});
    }
}

Result<void, Error> Runner::step(Receiver<TaskRequest>& commands) {
    Receiver<JobReport>& results = results_rx_;
    const auto deadline = std::chrono::steady_clock::now() + (ready_queue_.empty() ? 1000ms : 20ms);
    auto ready = wait_any({&commands, &results}, deadline);
    if (!ready.ok()) return {};
    if (*ready == 0) {
        auto cmd = commands.try_recv();
        if (!cmd.ok()) {
            // No sender is left, so no Stop can ever come.
            if (cmd.error().kind == RecvErrorKind::disconnected) stopped_ = true;
            return {};
        }
        return handle_command(std::move(*cmd));
    }
    auto report = results.try_recv();
    if (report.ok()) handle_report(std::move(*report));
    return {};
}

Result<void, Error> Runner::handle_command(TaskRequest request) {
    switch (request.kind) {
        case kSchedule:
            if (request.run) return schedule(*request.run);
            return {};
        case kScheduleReplace:
        case kScheduleUnique: {
            if (!request.run) return {};
            VL_TRY_ASSIGN(db::Task task, make_task(*request.run, *ctx_.flake, *ctx_.clock));
            return add_task(task, request.kind == kScheduleReplace ? DuplicatePolicy::Replace
                                                                   : DuplicatePolicy::KeepExisting);
        }
        case kDeleteSuspended: {
            if (!request.cutoff) return {};
            VL_TRY_ASSIGN(std::int64_t n, store_->delete_suspended_before(*request.cutoff));
            log::info(kRunnerTarget, std::to_string(n) + " suspended tasks deleted");
            return {};
        }
        case kStop: stopped_ = true; return {};
        default: return {};
    }
}

Result<void, Error> Runner::schedule(const JobRun& run) {
    if (run.transient) {
        JobRun copy = run;
        copy.priority = 0;
        VL_TRY_ASSIGN(db::Task task, make_task(copy, *ctx_.flake, *ctx_.clock));
        const std::int64_t id = task.id;
        transient_[id] = std::move(task);
        ready_queue_.push_back(id);
        return {};
    }
    VL_TRY_ASSIGN(db::Task task, make_task(run, *ctx_.flake, *ctx_.clock));
    return add_task(task, DuplicatePolicy::Allow);
}

Result<void, Error> Runner::add_task(const db::Task& task, DuplicatePolicy policy) {
    std::function<bool(std::int64_t)> busy;
    // Such a job coalesces only with one that has not started: one running
    // may have read its rows before the change that schedules this one (an
    // index commit, before the document that asks for it; folder counters,
    // before the entry that came or went).
    if (reads_when_run(task)) busy = [this](std::int64_t id) { return running_.count(id) != 0; };
    VL_TRY_ASSIGN(std::int64_t row, store_->insert(task, policy, busy));
    // A row kept for this run, or rewritten as it, stands for the new run: a
    // held delete of its earlier run would lose it, and a rewritten row's
    // held outcome is no longer its own.
    if (auto held = held_.find(row); held != held_.end() && (held->second.remove || policy == DuplicatePolicy::Replace))
        held_.erase(held);
    // The new id even when an older row was kept: it then finds no row and is dropped.
    if (task.priority == 0) ready_queue_.push_back(task.id);
    return {};
}

// A clock put back after it ran ahead leaves rows due as far off as it went
// (an hourly run a day and an hour away): they are made due now. Looked for
// at the first load and whenever the clock is seen going back.
void Runner::make_far_rows_due(db::DateTime now) {
    if (last_load_ && now < *last_load_) look_far_ = true;
    last_load_ = now;
    if (!look_far_) return;
    auto made = store_->make_due_at(now + kFarthestDue, now);
    if (!made.ok()) {
        // Tried again at every load, logged once.
        if (!far_failed_) log::error(kRunnerTarget, "Failed to make far tasks due", {{"error", made.error().log_debug()}});
        far_failed_ = true;
        return;
    }
    look_far_ = false;
    far_failed_ = false;
    if (*made > 0) log::info(kRunnerTarget, std::to_string(*made) + " tasks due beyond any delay made due now");
}

void Runner::load_due() {
    make_far_rows_due(util::time::now(*ctx_.clock));
    store_held();
    const auto limit = static_cast<std::int64_t>(3 * max_threads_);
    // Held tasks are read too but not queued; the extra rows keep them from
    // crowding out the others.
    const auto held = static_cast<std::int64_t>(held_.size());
    // While every worker has a job, what a read would queue cannot start
    // before one of them ends, and that end brings the next read: the read is
    // left out (it would only find the running tasks again).
    if (running_.size() >= max_threads_) return;
    if (ready_queue_.empty()) {
        const db::DateTime now = util::time::now(*ctx_.clock);
        std::int64_t loaded = 0;
        if (auto runnable = store_->load_runnable(limit + held, now); !runnable.ok()) {
            log::error(kRunnerTarget, "Error get runnable tasks", {{"error", runnable.error().log_debug()}});
        } else {
            for (const auto& t : *runnable) {
                if (held_.count(t.id) || loaded >= limit) continue;
                ready_queue_.push_back(t.id);
                ++loaded;
            }
            if (loaded > 0) log::trace(kRunnerTarget, "IDLE, run " + std::to_string(loaded) + " runnable tasks");
        }
        if (loaded < limit) {
            if (auto failed = store_->load_failed(limit - loaded + held, now); !failed.ok()) {
                log::error(kRunnerTarget, "Error get failed task", {{"error", failed.error().log_debug()}});
            } else {
                for (const auto& t : *failed) {
                    if (held_.count(t.id) || loaded >= limit) continue;
                    if (!running_.count(t.id)) ready_queue_.push_back(t.id);
                    ++loaded;
                }
            }
        }
    }
}

void Runner::hand_out() {
    int failures = 0;
    while (!pool_.is_saturated() && !ready_queue_.empty()) {
        const std::int64_t id = ready_queue_.front();
        ready_queue_.pop_front();
        if (running_.count(id) || held_.count(id)) continue;
        db::Task task;
        if (auto t = transient_.find(id); t != transient_.end()) {
            task = t->second;
        } else {
            auto got = store_->get(id);
            if (!got.ok()) {
                log::error(kRunnerTarget, "Failed to run task", {{"error", got.error().log_debug()}});
                ready_queue_.push_back(id);
                if (++failures >= kRunnerReadRetries) break;
                continue;
            }
            if (!*got) continue;
            task = std::move(**got);
        }
        running_[id] = task;
        pool_.execute([tx = results_tx_, ctx = ctx_, task = std::move(task)]() mutable {
            run_pool_job(ctx, tx, task, &dispatch_job);
        });
    }
}

db::DateTime Runner::run_at_after(std::uint64_t secs) const {
    return util::time::now(*ctx_.clock) + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void Runner::delete_task(std::int64_t id) {
    if (transient_.count(id)) return;
    HeldOutcome o;
    o.remove = true;
    if (auto r = write_outcome(id, o); !r.ok()) hold_outcome(id, std::move(o), r.error());
}

void Runner::update_task(std::int64_t id, db::TaskState status, std::int32_t run_count, const std::string& message,
                         db::DateTime run_at) {
    if (transient_.count(id)) return;
    HeldOutcome o{false, status, run_count, message, run_at, 0, {}};
    if (auto r = write_outcome(id, o); !r.ok()) hold_outcome(id, std::move(o), r.error());
}

Result<void, Error> Runner::write_outcome(std::int64_t id, const HeldOutcome& o) {
    if (o.remove) return store_->remove(id);
    return store_->update_state(id, o.status, o.run_count, o.message, o.run_at);
}

// Without the hold the row would still read as due, and the task would run
// (and fail to store) again at once, for as long as the disk stays full. One
// log line per try.
void Runner::hold_outcome(std::int64_t id, HeldOutcome o, const Error& error) {
    const std::uint32_t wait = std::min(2 * o.attempts + 1, kHeldMaxWaitSecs);
    o.attempts += 1;
    o.next_try = run_at_after(wait);
    log::error(kRunnerTarget, o.remove ? "Failed to delete task" : "Failed to update task failed",
               {{"task_id", std::to_string(id)}, {"error", error.log_debug()}, {"attempt", std::to_string(o.attempts)},
                {"retry_in_secs", std::to_string(wait)}});
    held_[id] = std::move(o);
}

void Runner::store_held() {
    if (held_.empty()) return;
    const db::DateTime now = util::time::now(*ctx_.clock);
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.next_try > now) {
            ++it;
            continue;
        }
        if (auto r = write_outcome(it->first, it->second); !r.ok()) {
            hold_outcome(it->first, std::move(it->second), r.error());
            ++it;
            continue;
        }
        log::info(kRunnerTarget, "Task outcome stored", {{"task_id", std::to_string(it->first)},
                                                          {"attempt", std::to_string(it->second.attempts + 1)}});
        it = held_.erase(it);
    }
}

void Runner::handle_report(JobReport report) {
    auto it = running_.find(report.task_id);
    if (it == running_.end()) return;
    const db::Task task = std::move(it->second);
    running_.erase(it);
    const std::int32_t n = task.run_count;
    const std::int64_t id = task.id;
    auto failed = [&](const std::string& message) {
        if (n >= 10) {
            delete_task(id);
        } else {
            update_task(id, db::TaskState::Failed, n + 1, message, run_at_after(static_cast<std::uint64_t>(2 * n + 1)));
        }
    };
    if (!report.result.ok()) {
        log::error(kRunnerTarget, "Job error", {{"task", task.debug()}, {"error", report.result.error().log_debug()}});
        failed(report.result.error().debug());
    } else {
        std::visit(
            [&](const auto& o) {
                using O = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<O, outcome::Done>) {
                    auto runs = read_runs(task.cascades);
                    if (!runs.ok()) {
                        log::error(kRunnerTarget, "Failed to parse task cascades",
                                   {{"error", runs.error().message()}, {"cascades", task.cascades}});
                    } else {
                        for (const JobRun& r : *runs) {
                            if (auto s = schedule(r); !s.ok()) {
                                log::error(kRunnerTarget, "Failed to schedule task cascades",
                                           {{"error", s.error().log_debug()}});
                            }
                        }
                    }
                    delete_task(id);
                } else if constexpr (std::is_same_v<O, outcome::Failed>) {
                    log::error(kRunnerTarget, "Job failed", {{"task", task.debug()}, {"error", job_error_json(o.error)}});
                    failed(job_error_json(o.error));
                } else if constexpr (std::is_same_v<O, outcome::Retry>) {
                    update_task(id, db::TaskState::Failed, n + 1, "retry", run_at_after(o.secs));
                } else if constexpr (std::is_same_v<O, outcome::Suspended>) {
                    log::error(kRunnerTarget, "Job suspended", {{"task", task.debug()}, {"error", job_error_json(o.error)}});
                    update_task(id, db::TaskState::Suspended, n + 1, job_error_json(o.error), run_at_after(0));
                } else if constexpr (std::is_same_v<O, outcome::Paused>) {
                    log::error(kRunnerTarget, "Job paused", {{"task", task.debug()}});
                    update_task(id, db::TaskState::Paused, n + 1, "paused", run_at_after(0));
                }
                // Skipped: the row stays exactly as it is.
            },
            *report.result);
    }
    transient_.erase(id);
}

void Runner::keep(const TaskRequest& request) {
    if (!request.run || request.kind > kScheduleUnique || request.run->transient) return;
    auto task = make_task(*request.run, *ctx_.flake, *ctx_.clock);
    if (!task.ok()) return;
    const DuplicatePolicy policy = request.kind == kSchedule          ? DuplicatePolicy::Allow
                                   : request.kind == kScheduleReplace ? DuplicatePolicy::Replace
                                                                      : DuplicatePolicy::KeepExisting;
    if (auto r = store_->insert(*task, policy, nullptr); !r.ok()) {
        log::error(kRunnerTarget, "Failed to keep task", {{"task", task->debug()}, {"error", r.error().log_debug()}});
    }
}

void TaskRunnerHandle::keep(std::vector<TaskRequest> runs) {
    std::lock_guard lock(mu_);
    // Only once the thread is gone: the store is then the runner's alone.
    if (thread_.joinable() || !runner_) return;
    for (const auto& r : runs) runner_->keep(r);
}

void TaskRunnerHandle::run_index_tasks() {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || !runner_) return;
    runner_->run_index_tasks();
}

std::shared_ptr<TaskRunnerHandle> TaskRunnerHandle::start(const Context& ctx, std::shared_ptr<SqliteTaskStore> store,
                                                          Receiver<TaskRequest> commands,
                                                          const RunnerOptions& options) {
    auto handle = std::make_shared<TaskRunnerHandle>();
    handle->scheduler_ = ctx.scheduler;
    // Ids of the tasks kept from an earlier run (whose clock may have read
    // later) are never made again.
    if (auto kept = store->largest_id(); !kept.ok()) {
        log::warn(kRunnerTarget, "Failed to read the kept task ids", {{"error", kept.error().log_debug()}});
    } else if (ctx.flake) {
        ctx.flake->continue_after(*kept);
    }
    auto runner = std::make_shared<Runner>(ctx, std::move(store), options);
    handle->runner_ = runner;
    log::info(kRunnerTarget, "Starting Task Runner ...");
    try {
        std::lock_guard lock(handle->mu_);
        handle->thread_ = thread::spawn("task-runner", [runner, commands = std::move(commands)]() mutable {
            runner->run(commands);
            commands.reset();
            runner.reset();
        });
    } catch (const std::system_error& e) {
        log::error(kRunnerTarget, "Failed to start task runner", {{"error", e.what()}});
        return nullptr;
    }
    return handle;
}

Result<void, Error> TaskRunnerHandle::stop() {
    log::info(kRunnerTarget, "Stopping task runner");
    if (!scheduler_) return err(Error::make(ErrorKind::ChannelSend));
    VL_TRY(scheduler_->send_command(kStop, JobRun{}));
    std::thread t;
    {
        std::lock_guard lock(mu_);
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    return {};
}

TaskRunnerHandle::~TaskRunnerHandle() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.detach();
}

void install(library::Providers& providers, RunnerOptions options) {
    providers.open_task_store = [](platform::FileSystem& files,
                                   const std::filesystem::path& path) -> Result<std::shared_ptr<TaskStore>, Error> {
        VL_TRY_ASSIGN(std::shared_ptr<SqliteTaskStore> store, SqliteTaskStore::open(files, path));
        return std::shared_ptr<TaskStore>(std::move(store));
    };
    providers.start_task_runner = [options](const Context& ctx, std::shared_ptr<TaskStore> store,
                                            Receiver<TaskRequest> commands) -> std::shared_ptr<library::TaskRunner> {
        auto ours = std::dynamic_pointer_cast<SqliteTaskStore>(store);
        if (!ours) {
            log::error(kRunnerTarget, "Failed to start task runner", {{"error", "no task store"}});
            return nullptr;
        }
        return TaskRunnerHandle::start(ctx, std::move(ours), std::move(commands), options);
    };
}

}  // namespace vellora::core::task::jobs
