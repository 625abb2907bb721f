// The task runner against a plain loop of its statements: 10,000 `Schedule`
// runs of IndexCommit (a no-op while no index is open) through the runner of
// a real library, beside the same insert, read and delete on a tasks.db; and
// the delay from scheduling a priority-1 task on an idle runner to its start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "base/log.h"
#include "vellora_core/jobs/model.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_core/jobs/store.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"

namespace {

using namespace vellora;
using namespace vellora::core;
using Steady = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// Shared by both sides, so the two times cover equal numbers of tasks.
constexpr int kRuns = 10000;

// Notes when the runner hands a task to its job.
struct StartSink : log::Sink {
    // Guards starts, which the logging thread appends to while main polls it.
    std::mutex mu;
    std::vector<Steady::time_point> starts;
    void write(const log::Record& r) override {
        // Matches the runner's log text exactly. If that text changes, count() stays at 0 and the
        // waits in main do not end.
        if (r.message != "Running task") return;
        std::lock_guard l(mu);
        starts.push_back(Steady::now());
    }
    std::size_t count() {
        std::lock_guard l(mu);
        return starts.size();
    }
    // Needs at least one start; main calls it after count() has risen.
    Steady::time_point last() {
        std::lock_guard l(mu);
        return starts.back();
    }
};

// Opens its own read-only connection, so it sees committed rows only. Answers -1 when the count
// can't be had, which the wait in main treats as not finished yet.
std::int64_t count_rows(const stdfs::path& db) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(c, "SELECT count(*) FROM tasks", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    // Accepts null, so a failed prepare takes the same way out.
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
}

// Opening the store stays outside the time; building the task is inside it.
double plain_loop(const stdfs::path& dir) {
    auto store = std::move(task::jobs::SqliteTaskStore::open(*platform::linux_file_system(), dir / "plain-tasks.db")).value();
    auto ids = std::move(db::Flake::create(2)).value();
    const auto t0 = Steady::now();
    for (int i = 0; i < kRuns; ++i) {
        auto t = std::move(task::jobs::make_task(JobRun{job::IndexCommit{}, 1, std::nullopt, false, {}}, *ids,
                                                 system_clock()))
                     .value();
        (void)store->insert(t, task::jobs::DuplicatePolicy::Allow);
        (void)store->get(t.id);
        (void)store->remove(t.id);
    }
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

}  // namespace

int main() {
    // The process id keeps the directories of concurrent runs apart.
    const stdfs::path dir = stdfs::temp_directory_path() / ("vl-task-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    auto sink = std::make_shared<StartSink>();
    log::set_sinks({sink});
    log::Filter filter(log::Level::warn);
    // The "Running task" records must pass the filter at debug level for StartSink to see them;
    // other targets stay at warn.
    filter.add("vellora_core::task::runner", log::Level::debug);
    log::set_filter(filter);

    library::Providers providers;
    task::jobs::install(providers);
    library::LibraryOptions o;
    o.library_path = dir / "lib";
    o.local_mode = true;
    auto lib = std::move(library::Library::open(o, providers)).value();
    Context& ctx = context_of(lib);
    // Must be the file the library itself uses, or count_rows never answers 0.
    const stdfs::path tasks = dir / "lib" / ".vellora" / "database" / "tasks.db";

    const double plain = plain_loop(dir);

    const auto t0 = Steady::now();
    for (int i = 0; i < kRuns; ++i) {
        (void)ctx.scheduler->send_command(kSchedule, JobRun{job::IndexCommit{}, 1, std::nullopt, false, {}});
    }
    // Both conditions are needed: the last start comes before its row is deleted, and the table
    // may also be empty before the first insert. The count is tested first, so the database is not
    // opened until all tasks have started.
    while (sink->count() < static_cast<std::size_t>(kRuns) || count_rows(tasks) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double runner = std::chrono::duration<double>(Steady::now() - t0).count();

    // Start delays on an idle runner.
    std::vector<double> delays;
    for (int i = 0; i < 200; ++i) {
        // Gives the runner time to finish the previous task and fall idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Taken before sending, or a quick start could be missed and the wait would not end.
        const std::size_t before = sink->count();
        const auto sent = Steady::now();
        (void)ctx.scheduler->send_command(kSchedule, JobRun{job::IndexCommit{}, 1, std::nullopt, false, {}});
        while (sink->count() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The sink stamps the start itself, so the polling step does not add to the delay.
        delays.push_back(std::chrono::duration<double, std::milli>(sink->last() - sent).count());
    }
    // Sorted for the percentiles: of 200 delays, p50 is index 100, p99 index 198 and the maximum
    // index 199.
    std::sort(delays.begin(), delays.end());
    lib.shutdown();
    std::printf("runner:     %d tasks in %.3f s, %.0f tasks/s\n", kRuns, runner, kRuns / runner);
    // Time against time: above 1 the runner is slower than the loop.
    std::printf("plain loop: %d rows in %.3f s, %.0f rows/s (runner at %.2fx of it)\n", kRuns, plain, kRuns / plain,
                runner / plain);
    std::printf("start delay on an idle runner: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", delays[delays.size() / 2],
                delays[delays.size() * 99 / 100], delays.back());
    // With an error code, a failed cleanup does not throw.
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    return 0;
}
