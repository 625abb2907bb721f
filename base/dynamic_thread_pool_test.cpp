#include "base/dynamic_thread_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace vellora::core::task {
namespace {

using namespace std::chrono_literals;
using dynamic_thread_pool::Builder;

// The waits below (a worker count, a waiter on the manual clock) have no
// limit of their own: a pool that never gets there ends the test binary with
// the test's name instead of leaving it hanging.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = 60s) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
        thread_ = std::thread([this, limit, name] {
            std::unique_lock l(mu_);
            if (!cv_.wait_for(l, limit, [this] { return done_; })) {
                std::fprintf(stderr, "%s: a wait did not end within %lld s; the pool is stuck\n", name.c_str(),
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Blocks jobs until the test hands out tokens; reports which thread ran each.
struct Gate {
    Gate() {
        auto [t, r] = Channel<int>::unbounded();
        tokens_tx = std::move(t);
        tokens_rx = std::move(r);
        auto [st, sr] = Channel<std::string>::unbounded();
        started_tx = std::move(st);
        started_rx = std::move(sr);
    }
    // A job that reports its thread's name, then waits for one token.
    Job job(bool wait = true) {
        return [started = started_tx, tokens = tokens_rx, wait]() mutable {
            (void)started.send(thread::current_name());
            if (wait) (void)tokens.recv();
        };
    }
    std::string started() {
        auto name = started_rx.recv_timeout(30s);
        EXPECT_TRUE(name.ok()) << "no job started within 30 s";
        return name.ok() ? *name : std::string("<none>");
    }
    void release(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(tokens_tx.send(i).ok());
    }

    Sender<int> tokens_tx;
    Receiver<int> tokens_rx;
    Sender<std::string> started_tx;
    Receiver<std::string> started_rx;
};

TEST(DynamicThreadPool, DefaultsAndLimits) {
    Watchdog dog;
    auto clock = std::make_shared<ManualClock>();
    auto start = clock->steady_now();
    {
        DynamicThreadPool pool = Builder().clock(clock).build();
        auto monitor = pool.monitor();
        EXPECT_EQ(monitor.live_workers(), 1u);  // min 1, started at build
        clock->await_waiter(start + 300s);      // the idle worker waits out a 300 s keep-alive

        // Eight workers at most: the ninth job waits in the queue, none is dropped.
        Gate gate;
        for (int i = 0; i < 9; ++i) pool.execute_job(gate.job());
        monitor.wait_for_live_workers(8);
        std::set<std::string> names;
        for (int i = 0; i < 8; ++i) names.insert(gate.started());
        EXPECT_TRUE(pool.is_saturated());
        EXPECT_EQ(names, std::set<std::string>{""});  // unnamed threads
        gate.release(1);
        gate.started();
        EXPECT_FALSE(pool.is_saturated());  // all busy, nothing queued
        gate.release(8);
    }

    try {
        (void)Builder().max_threads(0);
        ADD_FAILURE() << "a maximum of 0 was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "assertion failed: num > 0");
    }

    DynamicThreadPool capped = Builder().min_threads(3).max_threads(2).clock(clock).build();
    EXPECT_EQ(capped.monitor().live_workers(), 2u);
}

TEST(DynamicThreadPool, GrowsPerSubmissionAndShrinksOnePerKeepAlive) {
    Watchdog dog;
    auto clock = std::make_shared<ManualClock>();
    DynamicThreadPool pool =
        Builder().name("timer-pool").max_threads(10).min_threads(0).keep_alive(60s).clock(clock).build();
    auto monitor = pool.monitor();
    EXPECT_EQ(monitor.live_workers(), 0u);  // lazy: no thread before the first job

    // Ten quick jobs start ten workers even though each finishes at once.
    Gate gate;
    for (int i = 0; i < 10; ++i) pool.execute_job(gate.job(false));
    EXPECT_EQ(monitor.live_workers(), 10u);
    for (int i = 0; i < 10; ++i) {
        std::string name = gate.started();
        ASSERT_EQ(name.rfind("timer-pool-", 0), 0u) << name;
        int n = std::stoi(name.substr(11));
        EXPECT_TRUE(n >= 1 && n <= 10) << name;
    }

    // Only the worker holding the queue waits with the keep-alive, so exactly
    // one ends per idle period.
    for (std::size_t live = 10; live > 0; --live) {
        clock->await_waiter(clock->steady_now() + 60s);
        EXPECT_EQ(monitor.live_workers(), live);
        clock->advance(60s);
        monitor.wait_for_live_workers(live - 1);
    }

    // Worker numbers are never reused.
    pool.execute_job(gate.job(false));
    EXPECT_EQ(gate.started(), "timer-pool-11");
}

TEST(DynamicThreadPool, KeepsItsMinimumAndZeroKeepAliveNeverExpires) {
    Watchdog dog;
    auto clock = std::make_shared<ManualClock>();
    DynamicThreadPool pool =
        Builder().name("file-server-handler").max_threads(3).min_threads(2).keep_alive(30s).clock(clock).build();
    auto monitor = pool.monitor();
    Gate gate;
    for (int i = 0; i < 3; ++i) pool.execute_job(gate.job(false));
    for (int i = 0; i < 3; ++i) gate.started();
    EXPECT_EQ(monitor.live_workers(), 3u);
    clock->await_waiter(clock->steady_now() + 30s);
    clock->advance(30s);
    monitor.wait_for_live_workers(2);
    // At the minimum, a timed-out worker waits again instead of ending.
    clock->await_waiter(clock->steady_now() + 30s);
    clock->advance(30s);
    clock->await_waiter(clock->steady_now() + 30s);
    EXPECT_EQ(monitor.live_workers(), 2u);

    DynamicThreadPool forever = Builder().max_threads(2).min_threads(0).keep_alive(0s).clock(clock).build();
    for (int i = 0; i < 2; ++i) forever.execute_job(gate.job(false));
    for (int i = 0; i < 2; ++i) gate.started();
    clock->advance(24h);
    forever.execute_job(gate.job(false));
    gate.started();
    EXPECT_EQ(forever.monitor().live_workers(), 2u);
}

TEST(DynamicThreadPool, FailingJobEndsItsWorkerAndIsReplacedOnlyBelowTheMinimum) {
    Watchdog dog;
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    auto clock = std::make_shared<ManualClock>();
    Gate gate;
    {
        DynamicThreadPool pool =
            Builder().name("blocking-worker").max_threads(1).min_threads(1).keep_alive(10s).clock(clock).build();
        pool.execute([] { throw std::runtime_error("boom"); });
        pool.execute_job(gate.job(false));
        EXPECT_EQ(gate.started(), "blocking-worker-2");
        EXPECT_TRUE(sink->contains("Thread 'blocking-worker-1' panicked at 'boom'"));
    }
    {
        DynamicThreadPool pool = Builder().name("fetcher-pool").max_threads(5).min_threads(0).clock(clock).build();
        auto monitor = pool.monitor();
        pool.execute([] { throw 1; });
        monitor.wait_for_live_workers(0);  // no replacement
        pool.execute_job(gate.job(false));
        EXPECT_EQ(gate.started(), "fetcher-pool-2");
        EXPECT_EQ(monitor.live_workers(), 1u);
    }
    log::set_sinks({log::stderr_sink()});
}

TEST(DynamicThreadPool, DroppedHandleRunsQueuedJobsThenEveryWorkerEnds) {
    Watchdog dog;
    auto clock = std::make_shared<ManualClock>();
    Gate gate;
    std::optional<dynamic_thread_pool::Monitor> monitor;
    {
        DynamicThreadPool pool = Builder().max_threads(2).min_threads(2).keep_alive(0s).clock(clock).build();
        monitor = pool.monitor();
        // A job may submit to its own pool.
        pool.execute([pool, job = gate.job()]() mutable { pool.execute_job(std::move(job)); });
        for (int i = 0; i < 4; ++i) pool.execute_job(gate.job());
    }
    gate.release(5);
    for (int i = 0; i < 5; ++i) gate.started();
    monitor->wait_for_live_workers(0);
}

TEST(DynamicThreadPool, SaturationNeedsAQueuedJobAndAllWorkers) {
    Watchdog dog;
    auto clock = std::make_shared<ManualClock>();
    DynamicThreadPool pool = Builder().max_threads(2).min_threads(0).clock(clock).build();
    Gate gate;
    pool.execute_job(gate.job());
    EXPECT_FALSE(pool.is_saturated());  // fewer than the maximum exist
    pool.execute_job(gate.job());
    gate.started();
    gate.started();
    EXPECT_FALSE(pool.is_saturated());  // all busy, nothing queued
    EXPECT_EQ(pool.monitor().queued_jobs(), 0u);
    EXPECT_EQ(pool.monitor().max_workers(), 2u);
    pool.execute_job(gate.job());
    EXPECT_TRUE(pool.is_saturated());
    EXPECT_EQ(pool.monitor().queued_jobs(), 1u);
    EXPECT_EQ(pool.monitor().live_workers(), 2u);
    gate.release(1);
    gate.started();
    EXPECT_FALSE(pool.is_saturated());
    EXPECT_EQ(pool.monitor().queued_jobs(), 0u);
    gate.release(2);
}

}  // namespace
}  // namespace vellora::core::task
