#include "base/timer.h"

#include <condition_variable>
#include <map>

#include "base/log.h"
#include "base/thread_guard.h"

namespace vellora::core::task {

namespace {
constexpr std::string_view kTimerTarget = "vellora_core::task::timer";
using namespace std::chrono_literals;
}  // namespace

struct Timer::State : ClockWatcher {
    std::shared_ptr<Clock> clock;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::chrono::steady_clock::time_point, Job> runs;
    bool stop = false;

    void on_clock_moved() override {
        std::lock_guard l(mu);
        cv.notify_all();
    }
};

Timer::Timer(std::shared_ptr<Clock> clock) : st_(std::make_shared<State>()) {
    st_->clock = clock ? std::move(clock) : std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &system_clock());
    ensure_thread();
}

Timer::~Timer() {
    {
        std::lock_guard l(st_->mu);
        st_->stop = true;
        st_->cv.notify_all();
    }
    std::lock_guard l(thread_mu_);
    if (thread_.joinable()) thread_.join();
}

void Timer::ensure_thread() {
    std::lock_guard l(thread_mu_);
    if (thread_.joinable()) return;
    try {
        thread_ = thread::spawn("timer", [st = st_] { loop(st); });
    } catch (const std::exception& e) {
        // Runs wait in the map; the next schedule tries to start the thread again.
        log::error(kTimerTarget, "Failed to start timer thread", {{"error", e.what()}});
    }
}

std::chrono::steady_clock::time_point Timer::schedule(std::chrono::steady_clock::time_point due, Job job) {
    ensure_thread();
    std::lock_guard l(st_->mu);
    while (st_->runs.count(due) != 0) due += 1ms;
    st_->runs.emplace(due, std::move(job));
    st_->cv.notify_one();
    return due;
}

std::chrono::steady_clock::time_point Timer::run_after(std::chrono::nanoseconds delay, Job job) {
    return schedule(st_->clock->steady_now() + delay, std::move(job));
}

void Timer::loop(const std::shared_ptr<State>& st) {
    DynamicThreadPool pool = dynamic_thread_pool::Builder()
                                 .name("timer-pool")
                                 .max_threads(10)
                                 .min_threads(0)
                                 .keep_alive(60s)
                                 .clock(st->clock)
                                 .build();
    Clock& clock = *st->clock;
    std::unique_lock l(st->mu);
    while (!st->stop) {
        if (st->runs.empty()) {
            clock.wait_until(l, st->cv, clock.steady_now() + 5s, st);
            continue;
        }
        auto first = st->runs.begin();
        if (first->first > clock.steady_now()) {
            clock.wait_until(l, st->cv, first->first, st);  // an earlier insertion wakes it
            continue;
        }
        Job job = std::move(first->second);
        st->runs.erase(first);
        pool.execute_job(std::move(job));  // only queues it
    }
}

namespace {

std::mutex& global_mutex() {
    static std::mutex mu;
    return mu;
}

Timer& global_timer() {
    static Timer* timer = new Timer();  // lives until the process ends
    return *timer;
}

}  // namespace

namespace timer {

std::chrono::steady_clock::time_point run_after_job(std::chrono::nanoseconds delay, Job job) {
    Timer& t = global_timer();
    std::lock_guard l(global_mutex());
    return t.run_after(delay, std::move(job));
}

}  // namespace timer

}  // namespace vellora::core::task
