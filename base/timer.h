// Delayed runs: a closure runs once after a delay. One thread "timer" keeps the
// pending runs ordered by due time and hands each, when due, to its pool
// "timer-pool"; closures never run on the timer thread or the caller's. A run
// cannot be cancelled or moved, so a closure that must not act late checks its
// own conditions when it runs. Periodic work schedules its successor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/dynamic_thread_pool.h"

namespace vellora::core::task {

class Timer {
public:
    // Starts the timer thread; `clock` (the machine's when null) gives due times
    // and the waits of the timer and its pool.
    explicit Timer(std::shared_ptr<Clock> clock = nullptr);
    // Ends the timer thread; pending runs are dropped, handed-over ones still run.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Inserts `job` at `due`, 1 ms later for every run already stored at that
    // instant, and returns the due time used.
    std::chrono::steady_clock::time_point schedule(std::chrono::steady_clock::time_point due, Job job);
    // schedule() at the clock's current instant plus `delay`.
    std::chrono::steady_clock::time_point run_after(std::chrono::nanoseconds delay, Job job);

private:
    struct State;
    void ensure_thread();
    static void loop(const std::shared_ptr<State>& st);

    std::shared_ptr<State> st_;
    std::mutex thread_mu_;
    std::thread thread_;
};

namespace timer {

// Runs `job` on the process-wide timer after `delay`; returns the due time used.
std::chrono::steady_clock::time_point run_after_job(std::chrono::nanoseconds delay, Job job);

template <class F>
std::chrono::steady_clock::time_point run_after(std::chrono::nanoseconds delay, F&& f) {
    return run_after_job(delay, Job(std::forward<F>(f)));
}

}  // namespace timer

}  // namespace vellora::core::task
