/*
 * Checks how run_guarded reports failures and that overlapping calls on several threads leave the
 * terminate handler unchanged.
 */
#include "libs/media/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellora::media {
namespace {

[[noreturn]] void my_handler() { std::abort(); }

TEST(Guard, CaughtFailures) {
    auto ok = run_guarded([] { return 5; });
    ASSERT_FALSE(ok.failed);
    EXPECT_EQ(*ok.value, 5);
    auto text = run_guarded([]() -> int { throw std::runtime_error("boom"); });
    ASSERT_TRUE(text.failed);
    EXPECT_EQ(*text.fault, "boom");
    // An int is not a std::exception, so the failure is recorded without a text.
    auto bare = run_guarded([]() -> int { throw 42; });
    ASSERT_TRUE(bare.failed);
    EXPECT_FALSE(bare.fault);
}

TEST(Guard, TheHandlerIsTheSameAfterOverlappingCalls) {
    std::terminate_handler before = std::set_terminate(my_handler);
    // inside and go hold all four threads in their guarded calls at once; without that they could
    // run one after another and never overlap.
    std::atomic<int> inside{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            run_guarded([&] {
                ++inside;
                while (!go) std::this_thread::yield();
                // While guarded, the crash report handler is silenced.
                EXPECT_NE(std::get_terminate(), &my_handler);
                return 0;
            });
        });
    while (inside < 4) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::get_terminate(), &my_handler);
    // Puts back the handler the test replaced, so later tests are unaffected.
    std::set_terminate(before);
}

}  // namespace
}  // namespace vellora::media
