#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/thread_name.h"

namespace vellora::core::task {
namespace {

using namespace std::chrono_literals;

struct Ran {
    std::string what;
    std::string thread;
};

class TimerTest : public ::testing::Test {
protected:
    TimerTest() {
        auto [t, r] = Channel<Ran>::unbounded();
        tx = std::move(t);
        rx = std::move(r);
    }
    Job report(std::string what) {
        return [tx = tx, what = std::move(what)]() mutable { (void)tx.send({what, thread::current_name()}); };
    }
    std::string next() { return rx.recv()->what; }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Sender<Ran> tx;
    Receiver<Ran> rx;
};

TEST_F(TimerTest, RunsInDueOrderAndSeparatesEqualDueTimes) {
    Timer timer(clock);
    auto t0 = clock->steady_now();
    EXPECT_EQ(timer.run_after(10s, report("late")), t0 + 10s);
    EXPECT_EQ(timer.run_after(5s, report("first")), t0 + 5s);
    EXPECT_EQ(timer.run_after(5s, report("second")), t0 + 5s + 1ms);  // same instant: 1 ms later
    EXPECT_EQ(timer.schedule(t0 + 5s, report("third")), t0 + 5s + 2ms);

    clock->advance(5s);
    EXPECT_EQ(next(), "first");
    clock->await_waiter(t0 + 5s + 1ms);  // the timer waits for the next one, not yet handed over
    clock->advance(2ms);
    std::string a = next(), b = next();  // due together: run concurrently, any finish order
    EXPECT_EQ(std::min(a, b) + std::max(a, b), "secondthird");
    clock->await_waiter(t0 + 10s);
    clock->advance(5s);
    EXPECT_EQ(next(), "late");
}

TEST_F(TimerTest, EarlierRunWakesTheWaitingThread) {
    Timer timer(clock);
    auto t0 = clock->steady_now();
    timer.run_after(7200s, report("periodic"));
    clock->await_waiter(t0 + 7200s);
    timer.run_after(1s, report("retry"));
    clock->await_waiter(t0 + 1s);  // the insertion made it recompute its wait
    clock->advance(1s);
    Ran r = *rx.recv();
    EXPECT_EQ(r.what, "retry");
    EXPECT_EQ(r.thread.rfind("timer-pool-", 0), 0u) << r.thread;
    // Pending runs are dropped with the timer; nothing runs late.
}

TEST_F(TimerTest, AtMostTenClosuresRunAtOnce) {
    Timer timer(clock);
    auto [tokens_tx, tokens_rx] = Channel<int>::unbounded();
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 11; ++i) {
        timer.run_after(1s, [&, tokens = tokens_rx, tx = tx]() mutable {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            (void)tx.send({"started", ""});
            (void)tokens.recv();
            --running;
            (void)tx.send({"done", ""});
        });
    }
    clock->advance(2s);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next(), "started");
    ASSERT_TRUE(tokens_tx.send(0).ok());
    // One finishes, and only then the eleventh starts on the freed pool thread.
    std::string a = next(), b = next();
    EXPECT_EQ(std::min(a, b) + std::max(a, b), "donestarted");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tokens_tx.send(0).ok());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next(), "done");
    EXPECT_EQ(most.load(), 10);
}

TEST(ProcessTimer, ZeroDelayRunsOnAPoolThread) {
    auto [tx, rx] = oneshot<std::string>();
    thread::set_current_name("caller");
    timer::run_after(0s, [tx = std::move(tx)]() mutable { (void)tx.send(thread::current_name()); });
    auto name = rx.recv();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->rfind("timer-pool-", 0), 0u) << *name;
}

}  // namespace
}  // namespace vellora::core::task
