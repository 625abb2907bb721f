#include "base/clock.h"

#include <thread>

namespace vellora {

namespace {
class RealClock : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::steady_clock::time_point deadline, std::weak_ptr<ClockWatcher>) {
    auto now = steady_now();
    if (now >= deadline) return false;
    // A deadline of "never" (time_point::max) would overflow the sum below.
    if (deadline - now > std::chrono::hours(24 * 365)) {
        cv.wait(lock);
        return true;
    }
    cv.wait_until(lock, std::chrono::steady_clock::now() + (deadline - now));
    return steady_now() < deadline;
}

Clock& system_clock() {
    // Never destroyed: detached threads may still wait on it while the process exits.
    static RealClock* c = new RealClock;
    return *c;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : sys_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard l(mu_);
    return sys_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard l(mu_);
    return steady_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) { advance(d); }

void ManualClock::advance(std::chrono::nanoseconds d) {
    {
        std::lock_guard l(mu_);
        sys_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    wake_watchers();
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    {
        std::lock_guard l(mu_);
        sys_ = t;
    }
    wake_watchers();
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             std::chrono::steady_clock::time_point deadline,
                             std::weak_ptr<ClockWatcher> watcher) {
    {
        // Reading the time and registering happen in one step: a move that comes
        // after it finds the watcher, and its wake-up needs the caller's mutex,
        // which cv.wait releases only once this thread is blocked.
        std::lock_guard l(mu_);
        if (steady_ >= deadline) return false;
        bool known = false;
        for (auto& w : watchers_) {
            if (!w.owner_before(watcher) && !watcher.owner_before(w)) known = true;
        }
        if (!known) watchers_.push_back(std::move(watcher));
        waits_.insert(deadline);
        waiters_changed_.notify_all();
    }
    cv.wait(lock);
    std::lock_guard l(mu_);
    waits_.erase(waits_.find(deadline));
    return steady_ < deadline;
}

void ManualClock::await_waiter(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock l(mu_);
    waiters_changed_.wait(l, [&] { return waits_.count(deadline) > 0; });
}

void ManualClock::wake_watchers() {
    std::vector<std::shared_ptr<ClockWatcher>> live;
    {
        std::lock_guard l(mu_);
        std::erase_if(watchers_, [](const std::weak_ptr<ClockWatcher>& w) { return w.expired(); });
        for (auto& w : watchers_) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
    }
    // Outside mu_: watchers take their own mutex, and waiters hold theirs while
    // they read this clock.
    for (auto& w : live) w->on_clock_moved();
}

}  // namespace vellora
