// An injectable clock, so time-dependent code can be tested without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vellora {

// Something blocked in Clock::wait_until that must look again when a manual
// clock moves: it wakes its condition variable under its own mutex.
class ClockWatcher {
public:
    virtual ~ClockWatcher() = default;
    virtual void on_clock_moved() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
    // Waits on `cv` (its mutex held through `lock`) until it is notified or this
    // clock's steady time reaches `deadline`. Returns false once the deadline has
    // passed; may return true spuriously, so callers loop on their condition.
    // `watcher` wakes `cv` under the same mutex; only a manual clock calls it.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::chrono::steady_clock::time_point deadline,
                            std::weak_ptr<ClockWatcher> watcher);
};

// The real clocks of the machine.
Clock& system_clock();

// A clock that moves only when told; sleep_for advances it at once. Moving it
// wakes the threads blocked in its wait_until so they re-read the time.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start =
                             std::chrono::system_clock::time_point(std::chrono::milliseconds(1636629071000)));
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void sleep_for(std::chrono::nanoseconds d) override;
    void advance(std::chrono::nanoseconds d);
    void set(std::chrono::system_clock::time_point t);  // may move backwards; steady time does not
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::chrono::steady_clock::time_point deadline,
                    std::weak_ptr<ClockWatcher> watcher) override;
    // Blocks until some thread is in wait_until with exactly `deadline`, so a test
    // moves time only once the waiter it means is in place.
    void await_waiter(std::chrono::steady_clock::time_point deadline) const;

private:
    void wake_watchers();

    mutable std::mutex mu_;
    mutable std::condition_variable waiters_changed_;
    std::chrono::system_clock::time_point sys_;
    std::chrono::steady_clock::time_point steady_{};
    std::multiset<std::chrono::steady_clock::time_point> waits_;
    std::vector<std::weak_ptr<ClockWatcher>> watchers_;
};

}  // namespace vellora
