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

Clock& system_clock() {
    static RealClock c;
    return c;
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
    std::lock_guard l(mu_);
    sys_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard l(mu_);
    sys_ = t;
}

}  // namespace vellora
