#include <gtest/gtest.h>

#include <thread>

#include "libs/fs_watch/timer.h"

namespace vellora::fs_watch {
namespace {

using namespace std::chrono_literals;

TEST(DebounceTimer, IdsCancelAndLists) {
    auto [tx, rx] = Channel<PathList>::unbounded();
    DebounceTimer t(std::move(tx), 200ms);
    t.cancel(5);  // empty queue: nothing recorded
    EXPECT_EQ(t.cancelled_count(), 0u);
    EXPECT_EQ(t.schedule(std::filesystem::path("/a")), 1u);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.schedule(std::filesystem::path("/b")), 2u);
    EXPECT_EQ(t.schedule(std::filesystem::path("/c")), 3u);
    t.cancel(3);
    t.cancel(0);  // below the front id
    EXPECT_EQ(t.cancelled_count(), 1u);
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.ok());
    // The two entries 10 ms apart leave in one list; the cancelled one never does.
    EXPECT_EQ(*got, (PathList{"/a", "/b"}));
    EXPECT_EQ(t.cancelled_count(), 0u);  // dropped with its entry
}

TEST(DebounceTimer, PathlessEntriesSendAnEmptyList) {
    auto [tx, rx] = Channel<PathList>::unbounded();
    DebounceTimer t(std::move(tx), 50ms);
    t.schedule(std::nullopt);
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
}

TEST(DebounceTimer, StopMakesOneMorePass) {
    auto [tx, rx] = Channel<PathList>::unbounded();
    {
        DebounceTimer t(std::move(tx), 0ms);
        t.schedule(std::filesystem::path("/x"));
        t.stop();
    }
    bool seen = false;
    for (;;) {
        auto got = rx.try_recv();
        if (!got.ok()) break;
        for (const auto& p : *got) seen = seen || p == "/x";
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(rx.is_closed());  // the thread ended and let go of its sender
}

}  // namespace
}  // namespace vellora::fs_watch
