// The runner on a real tasks.db of a real library: hand-out order, limits,
// delays, transient runs, outcomes, retries, follow-up runs and stopping.
#include "vellora_core/jobs/runner.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

#include "vellora_core/db/fe/rows.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/jobs/library_fixture.h"
#include "vellora_core/util/time.h"

namespace vellora::core::task::jobs {
namespace {

using namespace std::chrono_literals;
using db::testing::LogCapture;

JobRun runner_run(Job job, std::int32_t priority = 1, std::optional<std::chrono::milliseconds> delay = std::nullopt,
                  bool transient = false, std::vector<JobRun> cascades = {}) {
    return JobRun{std::move(job), priority, delay, transient, std::move(cascades)};
}

struct RunnerTest : testing::LibraryFixture {
    void SetUp() override { open_library(); }
    std::unique_ptr<Runner> runner(std::size_t processors = 4) {
        return std::make_unique<Runner>(*ctx, store, RunnerOptions{processors, &clock});
    }
    // Stores a task of the run and gives its id.
    std::int64_t stored(const JobRun& run, std::optional<std::string> cascades = std::nullopt) {
        auto t = make_task(run, *ctx->flake, clock);
        EXPECT_TRUE(t.ok());
        if (cascades) t->cascades = *cascades;
        auto in = store->insert(*t, DuplicatePolicy::Allow);
        EXPECT_TRUE(in.ok()) << in.error().debug();
        return t->id;
    }
    // Hands out what is due and waits until the task's report has been handled.
    void run_once(Runner& r, std::int64_t id) {
        r.load_due();
        r.hand_out();
        ASSERT_TRUE(r.is_running(id));
        for (int i = 0; i < 200 && r.is_running(id); ++i) ASSERT_TRUE(r.step(rx).ok());
        ASSERT_FALSE(r.is_running(id));
    }
    std::string row(std::int64_t id) {
        auto r = tasks_sql("SELECT status || ' ' || run_count || ' ' || coalesce(message, 'NULL') || ' ' || run_at "
                           "FROM tasks WHERE id = " + std::to_string(id));
        return r.empty() ? "gone" : r[0];
    }
    std::string at(std::chrono::seconds ahead) { return db::fe::datetime_to_sql(util::time::now(clock) + ahead); }
};

TEST_F(RunnerTest, DueTasksComeByPriorityThenIdAndLoadsAreBounded) {
    auto r = runner();
    const auto low = stored(runner_run(job::IndexCommit{}, 5));
    const auto first = stored(runner_run(job::IndexCommit{}, 1));
    const auto second = stored(runner_run(job::IndexCommit{}, 1));
    r->load_due();
    EXPECT_EQ(r->ready_queue(), (std::deque<std::int64_t>{first, second, low}));

    EXPECT_EQ(runner_pool_size(4), 5u);
    EXPECT_EQ(runner_pool_size(12), 12u);
    for (int i = 0; i < 40; ++i) stored(runner_run(job::IndexCommit{}, 2));
    auto four = runner(4);
    four->load_due();
    EXPECT_EQ(four->ready_queue().size(), 15u);
    auto twelve = runner(12);
    twelve->load_due();
    EXPECT_EQ(twelve->ready_queue().size(), 36u);
}

TEST_F(RunnerTest, PriorityZeroIsQueuedAtOnceDelaysWaitTransientRunsStayInMemory) {
    auto r = runner();
    ASSERT_TRUE(r->handle_command(TaskRequest{kSchedule, runner_run(job::IndexCommit{}, 1), std::nullopt}).ok());
    EXPECT_TRUE(r->ready_queue().empty());
    ASSERT_TRUE(r->handle_command(TaskRequest{kSchedule, runner_run(job::IndexCommit{}, 0), std::nullopt}).ok());
    EXPECT_EQ(r->ready_queue().size(), 1u);

    auto delayed = runner();
    ASSERT_TRUE(delayed->handle_command(TaskRequest{kSchedule, runner_run(job::Periodic{}, 0, 10s), std::nullopt}).ok());
    EXPECT_EQ(tasks_sql("SELECT priority FROM tasks WHERE name = 'periodic'"), std::vector<std::string>{"1"});
    clock.advance(9s);
    // Only the two index commits are due.
    delayed->load_due();
    EXPECT_EQ(delayed->ready_queue().size(), 2u);

    auto later = runner();
    clock.advance(1s);
    later->load_due();
    EXPECT_EQ(later->ready_queue().size(), 3u);

    auto transient = runner();
    ASSERT_TRUE(transient->handle_command(TaskRequest{kSchedule, runner_run(job::IndexCommit{}, 5, 3600s, true), std::nullopt}).ok());
    ASSERT_EQ(transient->ready_queue().size(), 1u);
    const std::int64_t id = transient->ready_queue().front();
    transient->hand_out();
    for (int i = 0; i < 200 && transient->is_running(id); ++i) ASSERT_TRUE(transient->step(rx).ok());
    EXPECT_FALSE(transient->is_running(id));
    EXPECT_EQ(tasks_sql("SELECT count(*) FROM tasks WHERE id = " + std::to_string(id)), std::vector<std::string>{"0"});
}

// A wall clock put back after it ran ahead leaves rows due later than any
// delay or retry could put them (an hourly run a day and an hour ahead): they
// are due at once, whether the runner saw the clock go back or starts on such
// a tasks.db. Rows a delay can reach keep their time.
TEST_F(RunnerTest, RowsDueBeyondAnyDelayAfterTheClockWentBackAreDueAtOnce) {
    struct Case {
        const char* name;
        db::TaskState status;
        std::chrono::seconds ahead;  // run_at past the moment the row is stored
        std::chrono::seconds back;   // how far the clock is then put back
        bool due;
        bool made_due_now;  // run_at rewritten to the corrected now
    };
    const Case cases[] = {
        {"hourly run, clock put back a day", db::TaskState::Init, 3600s, 24h, true, true},
        {"retry, clock put back a day", db::TaskState::Failed, 19s, 24h, true, true},
        {"hourly run, clock put back ten minutes", db::TaskState::Init, 3600s, 600s, true, true},
        {"hourly run, clock right", db::TaskState::Init, 3600s, 0s, false, false},
        {"short delay, clock put back half a minute", db::TaskState::Init, 10s, 30s, false, false},
        {"retry, clock put back half a minute", db::TaskState::Failed, 19s, 30s, false, false},
        {"hourly run, clock put forward", db::TaskState::Init, 3600s, -2h, true, false},
    };
    for (const bool seen : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (seen ? ", seen by the runner" : ", at the next start"));
            const auto made = clock.now();
            auto r = runner();
            const auto id = stored(runner_run(job::Periodic{}, 2, c.ahead));
            if (c.status != db::TaskState::Init) {
                ASSERT_TRUE(store->update_state(id, c.status, 1, "x", util::time::now(clock) + c.ahead).ok());
            }
            const std::string before = tasks_sql("SELECT run_at FROM tasks WHERE id = " + std::to_string(id))[0];
            if (seen) {
                r->load_due();
                ASSERT_TRUE(r->ready_queue().empty());
            }
            clock.set(made - c.back);
            if (!seen) r = runner();
            r->load_due();
            EXPECT_EQ(r->ready_queue(), c.due ? std::deque<std::int64_t>{id} : std::deque<std::int64_t>{});
            EXPECT_EQ(tasks_sql("SELECT run_at FROM tasks WHERE id = " + std::to_string(id))[0],
                      c.made_due_now ? at(0s) : before);
            ASSERT_TRUE(store->remove(id).ok());
            clock.set(made);
        }
    }
}

TEST_F(RunnerTest, DuplicateCommandsAndSuspendedCleanUp) {
    auto r = runner();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(job::IndexRebuild{}), std::nullopt}).ok());
        ASSERT_TRUE(r->handle_command(TaskRequest{kSchedule, runner_run(job::ThumbsRemake{}), std::nullopt}).ok());
    }
    EXPECT_EQ(tasks_sql("SELECT name || ' ' || count(*) FROM tasks GROUP BY name ORDER BY name"),
              (std::vector<std::string>{"index_rebuild 1", "thumbs_remake 2"}));
    const std::string old = tasks_sql("SELECT id FROM tasks WHERE name = 'index_rebuild'")[0];
    ASSERT_TRUE(store->update_state(std::stoll(old), db::TaskState::Failed, 3, "x", util::time::now(clock)).ok());
    ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleReplace, runner_run(job::IndexRebuild{}, 4), std::nullopt}).ok());
    EXPECT_EQ(tasks_sql("SELECT id || ' ' || status || ' ' || run_count || ' ' || priority FROM tasks WHERE name = 'index_rebuild'"),
              std::vector<std::string>{old + " 0 0 4"});

    LogCapture logs;
    const auto id = stored(runner_run(job::Periodic{}));
    ASSERT_TRUE(store->update_state(id, db::TaskState::Suspended, 1, "s", util::time::now(clock) - 1s).ok());
    ASSERT_TRUE(r->handle_command(TaskRequest{kDeleteSuspended, std::nullopt, clock.now()}).ok());
    EXPECT_EQ(row(id), "gone");
    EXPECT_EQ(logs.messages("vellora_core::task::runner"), std::vector<std::string>{"1 suspended tasks deleted"});
}

// An index or counters job that has started may have read its rows before the
// change that schedules it again: the second run is kept, not merged into the
// running one.
TEST_F(RunnerTest, AUniqueJobThatReadsTheLibraryScheduledWhileOneRunsRunsAgain) {
    auto r = runner();
    const std::vector<std::pair<Job, std::string>> cases = {{job::IndexAdd{42}, "index_add"},
                                                            {job::IndexCommit{}, "index_commit"},
                                                            {job::IndexUpdateAll{42}, "index_update_all"},
                                                            {job::UpdateFolderCounters{42}, "update_folder_counters"}};
    for (const auto& [j, name] : cases) {
        SCOPED_TRACE(name);
        const std::string rows = "SELECT count(*) FROM tasks WHERE name = '" + name + "'";
        ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(j, 0), std::nullopt}).ok());
        ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(j, 0), std::nullopt}).ok());
        EXPECT_EQ(tasks_sql(rows), std::vector<std::string>{"1"});  // not started yet: merged
        const std::int64_t first = std::stoll(tasks_sql("SELECT id FROM tasks WHERE name = '" + name + "'")[0]);
        r->hand_out();
        ASSERT_TRUE(r->is_running(first));
        // Its report is only taken by the next step, so it is still running here.
        ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(j, 0), std::nullopt}).ok());
        ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(j, 0), std::nullopt}).ok());
        EXPECT_EQ(tasks_sql(rows), std::vector<std::string>{"2"});
        for (int i = 0; i < 200 && r->is_running(first); ++i) ASSERT_TRUE(r->step(rx).ok());
        ASSERT_FALSE(r->is_running(first));
        EXPECT_EQ(row(first), "gone");
        EXPECT_EQ(tasks_sql(rows), std::vector<std::string>{"1"});
        for (const std::string& left : tasks_sql("SELECT id FROM tasks")) ASSERT_TRUE(store->remove(std::stoll(left)).ok());
    }
    // Other unique jobs still merge with a running one.
    ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(job::CheckEntryState{}, 0), std::nullopt}).ok());
    const std::int64_t check = std::stoll(tasks_sql("SELECT id FROM tasks")[0]);
    r->hand_out();
    ASSERT_TRUE(r->is_running(check));
    ASSERT_TRUE(r->handle_command(TaskRequest{kScheduleUnique, runner_run(job::CheckEntryState{}, 0), std::nullopt}).ok());
    EXPECT_EQ(tasks_sql("SELECT count(*) FROM tasks"), std::vector<std::string>{"1"});
    for (int i = 0; i < 200 && r->is_running(check); ++i) ASSERT_TRUE(r->step(rx).ok());
}

TEST_F(RunnerTest, AFailingJobIsRetriedTenTimesThenDropped) {
    LogCapture logs;
    auto r = runner();
    const auto id = stored(runner_run(job::IndexRebuild{}));
    for (int k = 1; k <= 10; ++k) {
        run_once(*r, id);
        ASSERT_EQ(row(id), "3 " + std::to_string(k) + " " + Error::make(ErrorKind::IndexingNotExists).debug() + " " + at(std::chrono::seconds(2 * k - 1)))
            << "failure " << k;
        // Not due before its time.
        r->load_due();
        EXPECT_TRUE(r->ready_queue().empty());
        clock.advance(std::chrono::seconds(2 * k - 1));
    }
    run_once(*r, id);
    EXPECT_EQ(row(id), "gone");
    int rebuilds = 0;
    for (const auto& m : logs.messages("vellora_core::task::jobs::indexing")) rebuilds += m == "Rebuilding fulltext index ...";
    EXPECT_EQ(rebuilds, 11);
}

TEST_F(RunnerTest, OutcomesRewriteTheRowAsTheyAsk) {
    struct Case {
        JobResult result;
        std::string row;
    };
    const Case cases[] = {
        {JobOutcome{outcome::Retry{0}}, "3 1 retry " + at(0s)},
        {JobOutcome{outcome::Retry{30}}, "3 1 retry " + at(30s)},
        {JobOutcome{outcome::Suspended{JobError{}}}, R"(4 1 {"error":"worker_panic"} )" + at(0s)},
        {JobOutcome{outcome::Paused{}}, "5 1 paused " + at(0s)},
        {JobOutcome{outcome::Failed{JobError{}}}, R"(3 1 {"error":"worker_panic"} )" + at(1s)},
    };
    for (const Case& c : cases) {
        auto r = runner();
        const auto id = stored(runner_run(job::IndexCommit{}));
        r->load_due();
        r->hand_out();
        ASSERT_TRUE(r->is_running(id));
        r->handle_report(JobReport{c.result, id});
        EXPECT_EQ(row(id), c.row);
        ASSERT_TRUE(store->remove(id).ok());
    }
    // Skipped leaves the row exactly as it was; a report of no running task changes nothing.
    auto r = runner();
    const auto id = stored(runner_run(job::IndexCommit{}));
    const std::string before = row(id);
    r->load_due();
    r->hand_out();
    r->handle_report(JobReport{JobOutcome{outcome::Skipped{}}, id});
    EXPECT_EQ(row(id), before);
    r->handle_report(JobReport{JobOutcome{outcome::Done{}}, id});
    EXPECT_EQ(row(id), before);
}

TEST_F(RunnerTest, CascadesOfADoneTask) {
    // The second follow-up's insert is refused by the database.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tasks_db().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse_remake BEFORE INSERT ON tasks WHEN NEW.name = 'thumbs_remake' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    LogCapture logs;
    auto r = runner();
    // One at a time, so that no follow-up run is loaded before the check.
    const auto empty = stored(runner_run(job::IndexCommit{}), "[]");
    run_once(*r, empty);
    const auto bad = stored(runner_run(job::IndexCommit{}), "{not json");
    run_once(*r, bad);
    const auto three = stored(runner_run(job::IndexCommit{}),
                              runs_text({runner_run(job::Periodic{}, 7), runner_run(job::ThumbsRemake{}, 7),
                                         runner_run(job::Initialize{}, 7)}));
    run_once(*r, three);
    for (auto id : {empty, bad, three}) EXPECT_EQ(row(id), "gone");
    EXPECT_EQ(tasks_sql("SELECT name FROM tasks WHERE priority = 7 ORDER BY name"),
              (std::vector<std::string>{"initialize", "periodic"}));
    int parse = 0, schedule = 0;
    for (const auto& m : logs.messages("vellora_core::task::runner")) {
        parse += m == "Failed to parse task cascades";
        schedule += m == "Failed to schedule task cascades";
    }
    EXPECT_EQ(parse, 1);
    EXPECT_EQ(schedule, 1);
}

TEST_F(RunnerTest, BadJobTextsAreDroppedAndThrowingJobsReportAPanic) {
    LogCapture logs;
    auto r = runner();
    const auto id = stored(runner_run(job::IndexCommit{}));
    const auto other = stored(runner_run(job::Periodic{}, 9, 3600s));  // not due
    ASSERT_EQ(tasks_sql("UPDATE tasks SET data = '{\"type\":\"nope\"}' WHERE id = " + std::to_string(id)).size(), 0u);
    run_once(*r, id);
    EXPECT_EQ(row(id), "gone");
    EXPECT_NE(row(other), "gone");
    bool parsed = false;
    for (const auto& m : logs.messages("vellora_core::task::runner")) parsed |= m == "Failed to parse task";
    EXPECT_TRUE(parsed);

    auto [rtx, rrx] = Channel<JobReport>::unbounded();
    db::Task t;
    t.id = 77;
    run_pool_job(*ctx, rtx, t, [](Context&, const db::Task&) -> JobResult { throw std::runtime_error("boom"); });
    auto report = rrx.try_recv();
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->task_id, 77);
    ASSERT_TRUE(report->result.ok());
    ASSERT_TRUE(std::holds_alternative<outcome::Failed>(*report->result));
    EXPECT_EQ(job_error_json(std::get<outcome::Failed>(*report->result).error), R"({"error":"worker_panic"})");
    bool guard = false;
    for (const auto& m : logs.messages("vellora_core::task::runner")) guard |= m == "worker thread panic guard hit, cleanup task";
    EXPECT_TRUE(guard);
}

TEST_F(RunnerTest, AStoreThatCannotBeReadEndsTheHandOutPassAfterThreeReads) {
    auto r = runner();
    for (int i = 0; i < 5; ++i) stored(runner_run(job::IndexCommit{}, 1));
    r->load_due();
    ASSERT_EQ(r->ready_queue().size(), 5u);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tasks_db().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE tasks RENAME TO tasks_away", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    LogCapture logs;
    r->hand_out();
    // Three failed reads, then back to the step: the ids wait for a later pass.
    EXPECT_EQ(logs.messages("vellora_core::task::runner"), std::vector<std::string>(3, "Failed to run task"));
    EXPECT_EQ(r->ready_queue().size(), 5u);
    // Stop is still received.
    EXPECT_TRUE(r->handle_command(TaskRequest{kStop, std::nullopt, std::nullopt}).ok());
    EXPECT_TRUE(r->stopped());
}

// A disk that is full for the task store: its connection may not grow the
// file (max_page_count at the file's size) and every update or delete of a
// task row also writes a large row, so each such write fails with
// SQLITE_FULL. Dropping the triggers makes room again.
struct FullDisk {
    std::filesystem::path db;
    void exec(const char* sql) const {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    std::shared_ptr<SqliteTaskStore> fill() const {
        exec("CREATE TABLE ballast (b BLOB);"
             "CREATE TRIGGER ballast_u AFTER UPDATE ON tasks BEGIN INSERT INTO ballast VALUES (zeroblob(262144)); END;"
             "CREATE TRIGGER ballast_d AFTER DELETE ON tasks BEGIN INSERT INTO ballast VALUES (zeroblob(262144)); END;");
        auto conn = db::sqlite::Connection::open(db.string());
        EXPECT_TRUE(conn.ok());
        EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL; PRAGMA max_page_count = 1;").ok());
        return std::make_shared<SqliteTaskStore>(std::move(*conn));
    }
    void make_room() const { exec("DROP TRIGGER ballast_u; DROP TRIGGER ballast_d;"); }
};

TEST_F(RunnerTest, AnOutcomeTheFullStoreRefusesWaitsItsBackOffAndIsStoredOnceThereIsRoom) {
    const auto failing = stored(runner_run(job::IndexRebuild{}));
    const auto done = stored(runner_run(job::IndexCommit{}));
    const std::string before = row(failing);
    FullDisk disk{tasks_db()};
    LogCapture logs;
    Runner r(*ctx, disk.fill(), RunnerOptions{4, &clock});
    // `n` turns of the loop at one moment of the clock.
    auto turns = [&](int n) {
        for (int i = 0; i < n; ++i) {
            r.load_due();
            r.hand_out();
            for (int k = 0; k < 200 && (r.is_running(failing) || r.is_running(done)); ++k) ASSERT_TRUE(r.step(rx).ok());
        }
    };
    auto count = [&](const std::string& target, const std::string& message) {
        int n = 0;
        for (const auto& m : logs.messages(target)) n += m == message;
        return n;
    };
    auto rebuilds = [&] { return count("vellora_core::task::jobs::indexing", "Rebuilding fulltext index ..."); };
    auto refused = [&] {
        return std::pair{count("vellora_core::task::runner", "Failed to update task failed"),
                         count("vellora_core::task::runner", "Failed to delete task")};
    };

    // Each task ran once; its refused outcome is not followed by more runs.
    turns(50);
    EXPECT_EQ(rebuilds(), 1);
    EXPECT_EQ(refused(), std::pair(1, 1));
    EXPECT_EQ(row(failing), before);
    EXPECT_NE(row(done), "gone");
    for (const auto& rec : logs.sink->records()) {
        if (rec.message != "Failed to update task failed" && rec.message != "Failed to delete task") continue;
        bool full = false;
        for (const auto& f : rec.fields) full |= f.key == "error" && f.value.find("full") != std::string::npos;
        EXPECT_TRUE(full) << rec.message;
    }

    // One more write, and one log line, per step of the back-off (1 s, then 3 s).
    clock.advance(1s);
    turns(50);
    EXPECT_EQ(refused(), std::pair(2, 2));
    clock.advance(2s);
    turns(50);
    EXPECT_EQ(refused(), std::pair(2, 2));
    clock.advance(1s);
    turns(50);
    EXPECT_EQ(refused(), std::pair(3, 3));
    EXPECT_EQ(rebuilds(), 1);

    // With room again the outcomes are stored at their next step: the done
    // task is gone, the failing one counts its first failure and runs again.
    disk.make_room();
    clock.advance(5s);
    turns(1);
    EXPECT_EQ(count("vellora_core::task::runner", "Task outcome stored"), 2);
    EXPECT_EQ(row(done), "gone");
    EXPECT_EQ(rebuilds(), 2);
    EXPECT_EQ(row(failing).substr(0, 4), "3 2 ");
    EXPECT_EQ(refused(), std::pair(3, 3));
}

// A run of the same key scheduled while a done task's delete is held keeps
// the row: it runs again instead of being deleted with the earlier outcome.
TEST_F(RunnerTest, ARunKeptInARowWhoseDeleteIsHeldStillRuns) {
    const auto done = stored(runner_run(job::IndexCommit{}));
    FullDisk disk{tasks_db()};
    LogCapture logs;
    Runner r(*ctx, disk.fill(), RunnerOptions{4, &clock});
    auto turn = [&] {
        r.load_due();
        r.hand_out();
        for (int k = 0; k < 200 && r.is_running(done); ++k) ASSERT_TRUE(r.step(rx).ok());
    };
    auto refused_deletes = [&] {
        int n = 0;
        for (const auto& m : logs.messages("vellora_core::task::runner")) n += m == "Failed to delete task";
        return n;
    };
    turn();
    turn();
    ASSERT_EQ(refused_deletes(), 1);
    // Kept in the same row, which reads as due: it runs (and its delete is refused again).
    ASSERT_TRUE(r.handle_command(TaskRequest{kScheduleUnique, runner_run(job::IndexCommit{}), std::nullopt}).ok());
    turn();
    EXPECT_EQ(refused_deletes(), 2);
    disk.make_room();
    clock.advance(2s);
    turn();
    EXPECT_EQ(row(done), "gone");
}

// An index whose commit holds until the test lets it go.
class GatedIndex : public SearchIndex {
public:
    Result<query::QueryResult, Error> search(const query::Query&) override { return err(Error::make(ErrorKind::IndexingNotExists)); }
    Result<std::map<std::string, std::uint64_t>, Error> facets(const query::Query&, std::string_view) override {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    Result<std::uint64_t, Error> count(const query::Query&) override { return err(Error::make(ErrorKind::IndexingNotExists)); }
    void close() override {}
    std::uint64_t index_entry(const EntryDoc&) override { return 0; }
    void index_entries(const std::vector<EntryDoc>&) override {}
    std::uint64_t delete_entries(std::int64_t) override { return 0; }
    Result<std::uint64_t, Error> commit() override {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        return std::uint64_t{1};
    }
    Result<void, Error> rebuild() override { return {}; }
    Result<void, Error> finish_rebuild() override { return {}; }
    void clear_rebuild_mark() override {}
    bool needs_rebuild() const override { return false; }

    void wait_entered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(RunnerTest, StopWaitsForTheIndexWritesStillRunning) {
    auto index = std::make_shared<GatedIndex>();
    ctx->search = index;
    auto r = runner();
    const auto id = stored(runner_run(job::IndexCommit{}));
    r->load_due();
    r->hand_out();
    ASSERT_TRUE(r->is_running(id));
    index->wait_entered();
    // Stop is queued before the job can report, so the loop sees it first.
    ASSERT_TRUE(tx.send(TaskRequest{kStop, std::nullopt, std::nullopt}).ok());
    index->release();
    r->run(rx);
    EXPECT_TRUE(r->stopped());
    EXPECT_FALSE(r->is_running(id));
    EXPECT_EQ(row(id), "gone");
}

TEST_F(RunnerTest, StopTwiceRefusesTheSecond) {
    auto handle = TaskRunnerHandle::start(*ctx, store, std::move(rx), RunnerOptions{4, &clock});
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->stop().ok());
    auto again = handle->stop();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::ChannelSend);
    EXPECT_FALSE(ctx->scheduler->send_command(kSchedule, runner_run(job::Periodic{})).ok());
}

// Tasks kept in tasks.db from a run whose clock read later keep their rows:
// the tasks asked for after a start get larger ids.
TEST_F(RunnerTest, TasksAskedForAfterAStartLieAboveTheKeptOnes) {
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
    auto kept = make_task(runner_run(job::IndexCommit{}, 1, 3600s), *ctx->flake, clock);
    ASSERT_TRUE(kept.ok());
    kept->id = ((now_ms + 3'600'000 - db::Flake::kEpoch) << db::Flake::kShiftTs) | (1001 << db::Flake::kShiftNode) | 1023;
    ASSERT_TRUE(store->insert(*kept, DuplicatePolicy::Allow).ok());

    auto handle = TaskRunnerHandle::start(*ctx, store, std::move(rx), RunnerOptions{4, &clock});
    ASSERT_TRUE(handle);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ctx->scheduler->send_command(kSchedule, runner_run(job::ThumbsRemake{}, 1, 3600s)).ok());
    }
    ASSERT_TRUE(handle->stop().ok());
    const auto ids = tasks_sql("SELECT id FROM tasks WHERE name = 'thumbs_remake'");
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids) EXPECT_GT(std::stoll(id), kept->id);
    EXPECT_EQ(tasks_sql("SELECT name FROM tasks WHERE id = " + std::to_string(kept->id)),
              std::vector<std::string>{"index_commit"});
}

// Changes committed while the library shuts down still ask for their jobs
// (an index entry, a folder's counters) after the runner has stopped: those
// runs wait in tasks.db for the next start instead of being lost.
TEST_F(RunnerTest, RunsAskedForAfterTheStopWaitInTheStoreForTheNextStart) {
    auto handle = TaskRunnerHandle::start(*ctx, store, std::move(rx), RunnerOptions{4, &clock});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->stop().ok());
    JobRun transient = runner_run(job::Recycling{}, 0);
    transient.transient = true;
    EXPECT_FALSE(ctx->scheduler->send_command(kScheduleUnique, runner_run(job::UpdateFolderCounters{7}, 1, 1000ms)).ok());
    EXPECT_FALSE(ctx->scheduler->send_command(kSchedule, runner_run(job::IndexAdd{5})).ok());
    EXPECT_FALSE(ctx->scheduler->send_command(kScheduleUnique, transient).ok());
    EXPECT_FALSE(ctx->scheduler->send_command(kScheduleUnique, runner_run(job::UpdateFolderCounters{7}, 1, 1000ms)).ok());
    handle->keep(ctx->scheduler->take_refused());
    EXPECT_TRUE(ctx->scheduler->take_refused().empty()) << "taken once";
    // The unique run once, the transient one not at all.
    EXPECT_EQ(tasks_sql("SELECT name || ' ' || status FROM tasks ORDER BY id"),
              (std::vector<std::string>{"update_folder_counters 0", "index_add 0"}));
}

}  // namespace
}  // namespace vellora::core::task::jobs
