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
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(t.schedule(std::filesystem::path("/a")), 1u);
    EXPECT_EQ(t.schedule(std::filesystem::path("/b")), 2u);
    const auto span = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(t.schedule(std::filesystem::path("/c")), 3u);
    t.cancel(3);
    t.cancel(0);  // below the front id
    EXPECT_EQ(t.cancelled_count(), 1u);
    PathList all;
    std::size_t lists = 0;
    while (all.size() < 2) {
        auto got = rx.recv_timeout(10s);
        ASSERT_TRUE(got.ok());
        all.insert(all.end(), got->begin(), got->end());
        ++lists;
    }
    // Entries due within the timer's slack of each other leave in one list;
    // a test thread held up for longer than that sees them leave apart.
    EXPECT_EQ(all, (PathList{"/a", "/b"}));
    if (span <= 20ms) {
        EXPECT_EQ(lists, 1u);
    }
    EXPECT_FALSE(rx.recv_timeout(400ms).ok()) << "the cancelled entry never leaves";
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
