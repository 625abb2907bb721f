// An injectable clock, so time-dependent code can be tested without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vellora {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clocks of the machine.
Clock& system_clock();

// A clock that moves only when told; sleep_for advances it at once.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start =
                             std::chrono::system_clock::time_point(std::chrono::milliseconds(1636629071000)));
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void sleep_for(std::chrono::nanoseconds d) override;
    void advance(std::chrono::nanoseconds d);
    void set(std::chrono::system_clock::time_point t);  // may move backwards; steady time does not

private:
    mutable std::mutex mu_;
    std::chrono::system_clock::time_point sys_;
    std::chrono::steady_clock::time_point steady_{};
};

}  // namespace vellora
