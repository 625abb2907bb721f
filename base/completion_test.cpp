#include "base/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(Completion, SetBeforeWaitReturnsAtOnce) {
    Completion c;
    EXPECT_FALSE(c.is_set());
    c.set();
    EXPECT_TRUE(c.is_set());
    c.wait(0ns);
    c.wait();
}

TEST(Completion, SleepingWaiterIsWokenAndSeesTheSettersWrites) {
    Completion c;
    int value = 0;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);  // the waiter is asleep by then
        value = 42;
        c.set();
    });
    c.wait(0ns);
    EXPECT_EQ(value, 42);
    setter.join();
}

TEST(Completion, DeferredWakeComesFromAnotherThread) {
    Completion c;
    int value = 0;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        value = 7;
        if (c.set_deferred()) {
            std::thread([&c] { c.wake(); }).join();
        }
    });
    c.wait(0ns);
    EXPECT_EQ(value, 7);
    setter.join();

    Completion early;
    EXPECT_FALSE(early.set_deferred()) << "nobody sleeps yet: no wake-up owed";
    early.wait(0ns);
}

// The waiter frees the flag as soon as wait() returns; under ASan any access
// of the setter after that point is reported.
TEST(Completion, WaiterMayFreeItRightAfterWait) {
    constexpr int kRounds = 2000;
    std::atomic<Completion*> slot{nullptr};
    std::thread setter([&] {
        for (int i = 0; i < kRounds; ++i) {
            Completion* c;
            while ((c = slot.exchange(nullptr, std::memory_order_acq_rel)) == nullptr) std::this_thread::yield();
            c->set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        auto c = std::make_unique<Completion>();
        slot.store(c.get(), std::memory_order_release);
        c->wait(i % 2 ? 0ns : std::chrono::nanoseconds(2us));  // both the sleeping and the spinning path
        c.reset();
    }
    setter.join();
}

}  // namespace
}  // namespace vellora
