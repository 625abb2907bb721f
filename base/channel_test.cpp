#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterSendersAreGone) {
    auto [tx, rx] = Channel<int>::unbounded();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).ok());
    tx.reset();
    for (int i = 0; i < 5; ++i) {
        auto r = rx.recv();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i);
    }
    auto r = rx.recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RecvErrorKind::disconnected);
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, CopiedEndsAreCounted) {
    auto [tx, rx] = Channel<std::string>::unbounded();
    {
        Sender<std::string> tx2 = tx;
        tx.reset();
        EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::empty);  // one sender left
        ASSERT_TRUE(tx2.send("last").ok());
    }
    EXPECT_EQ(*rx.recv(), "last");
    EXPECT_EQ(rx.recv().error().kind, RecvErrorKind::disconnected);

    auto [tx3, rx3] = Channel<std::string>::unbounded();
    Receiver<std::string> rx4 = rx3;
    rx3.reset();
    EXPECT_TRUE(tx3.send("still one receiver").ok());
    rx4.reset();
    auto r = tx3.send("nobody");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SendErrorKind::disconnected);
    EXPECT_EQ(r.error().value, "nobody");  // the value comes back
    EXPECT_TRUE(tx3.is_closed());
}

TEST(Channel, LastReceiverDropsQueuedMessagesAndTheirReplyEnds) {
    auto [tx, rx] = Channel<OneshotSender<int>>::unbounded();
    auto [reply_tx, reply_rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(std::move(reply_tx)).ok());
    rx.reset();
    // The caller waiting for a reply learns that nobody will answer.
    EXPECT_EQ(reply_rx.recv().error().kind, RecvErrorKind::disconnected);
}

TEST(Channel, BoundedTrySendFailsWhenFullAndSendBlocksUntilRoom) {
    auto [tx, rx] = Channel<int>::bounded(2);
    ASSERT_TRUE(tx.try_send(1).ok());
    ASSERT_TRUE(tx.try_send(2).ok());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, SendErrorKind::full);
    EXPECT_EQ(full.error().value, 3);

    auto [started_tx, started_rx] = oneshot<bool>();
    std::thread t([tx = tx, started_tx = std::move(started_tx)]() mutable {
        (void)started_tx.send(true);
        EXPECT_TRUE(tx.send(3).ok());  // blocks until the receiver makes room
    });
    ASSERT_TRUE(started_rx.recv().ok());
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 3);
    t.join();
}

TEST(Channel, BlockedSendFailsWhenReceiversGo) {
    auto [tx, rx] = Channel<int>::bounded(1);
    ASSERT_TRUE(tx.send(1).ok());
    Result<void, SendError<int>> result;
    std::thread t([&, tx = tx]() mutable { result = tx.send(2); });
    // The second send can only end by failing: nobody receives.
    rx.reset();
    t.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, SendErrorKind::disconnected);
}

TEST(Channel, ReceiveDeadlineFollowsTheInjectedClock) {
    ManualClock clock;
    auto [tx, rx] = Channel<int>::unbounded();
    auto deadline = clock.steady_now() + 10s;
    Result<int, RecvError> r = err(RecvError{RecvErrorKind::empty});
    std::thread t([&] { r = rx.recv_deadline(deadline, clock); });
    clock.await_waiter(deadline);
    clock.advance(9s);  // wakes the waiter, which waits again
    clock.await_waiter(deadline);
    clock.advance(1s);
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RecvErrorKind::timeout);

    // A message before the deadline is delivered; an empty closed channel ends the wait.
    std::thread t2([&] { r = rx.recv_timeout(5s, clock); });
    ASSERT_TRUE(tx.send(7).ok());
    t2.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
    std::thread t3([&] { r = rx.recv_timeout(5s, clock); });
    tx.reset();
    t3.join();
    EXPECT_EQ(r.error().kind, RecvErrorKind::disconnected);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
    auto [tx, rx] = Channel<int>::bounded(4);
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).ok());
        });
    }
    tx.reset();
    std::vector<long> sums(3, 0);
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([rx = rx, &sums, c]() mutable {
            while (auto r = rx.recv()) sums[c] += *r;
        });
    }
    for (auto& t : producers) t.join();
    for (auto& t : consumers) t.join();
    long total = sums[0] + sums[1] + sums[2];
    long n = 4 * kPerProducer;
    EXPECT_EQ(total, n * (n - 1) / 2);
}

TEST(Oneshot, DeliversOneValueOrReportsTheDroppedSender) {
    {
        auto [tx, rx] = oneshot<std::unique_ptr<int>>();
        ASSERT_TRUE(tx.send(std::make_unique<int>(42)).ok());
        auto r = rx.recv();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(**r, 42);
        EXPECT_EQ(rx.recv().error().kind, RecvErrorKind::disconnected);  // the sender is spent
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::empty);
        { OneshotSender<int> gone = std::move(tx); }
        EXPECT_EQ(rx.recv().error().kind, RecvErrorKind::disconnected);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { OneshotReceiver<int> gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        auto r = tx.send(1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, SendErrorKind::disconnected);
    }
}

TEST(WaitAny, ReportsTheReadyReceiver) {
    auto [tx1, rx1] = Channel<int>::unbounded();
    auto [tx2, rx2] = Channel<std::string>::unbounded();
    auto [reply_tx, reply_rx] = oneshot<int>();
    auto far = std::chrono::steady_clock::now() + 1h;

    ASSERT_TRUE(tx2.send("x").ok());
    auto r = wait_any({&rx1, &rx2, &reply_rx}, far);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);
    ASSERT_TRUE(rx2.try_recv().ok());

    // Woken from another thread by a send.
    std::thread t([&] { (void)reply_tx.send(5); });
    r = wait_any({&rx1, &rx2, &reply_rx}, far);
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(*reply_rx.recv(), 5);

    // A channel whose senders are gone is ready: its receive reports the close.
    std::thread t2([&] { tx1.reset(); });
    r = wait_any({&rx1, &rx2}, far);
    t2.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(rx1.try_recv().error().kind, RecvErrorKind::disconnected);
}

TEST(WaitAny, TimesOutOnTheInjectedClockAndLeavesNoWatcherBehind) {
    ManualClock clock;
    auto [tx1, rx1] = Channel<int>::unbounded();
    auto [tx2, rx2] = Channel<int>::unbounded();
    auto deadline = clock.steady_now() + 30s;
    Result<std::size_t, WaitTimeout> r = 0u;
    std::thread t([&] { r = wait_any({&rx1, &rx2}, deadline, clock); });
    clock.await_waiter(deadline);
    clock.advance(30s);
    t.join();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(rx1.wait_core()->watchers.size(), 0u);
    EXPECT_EQ(rx2.wait_core()->watchers.size(), 0u);
    // Messages still flow normally afterwards.
    ASSERT_TRUE(tx2.send(1).ok());
    r = wait_any({&rx1, &rx2}, deadline, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);
}

}  // namespace
}  // namespace vellora
