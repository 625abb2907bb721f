#include "platform/console_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vellora::platform {
namespace {

TEST(CtrlCHandler, EachSignalReachesTheHandlerOnItsThreadAndOnlyOneHandlerIsTaken) {
    // The handler's thread outlives the test: it counts into a static.
    static std::atomic<int> calls{0};
    ASSERT_TRUE(set_ctrl_c_handler([] {
        ++calls;
        return true;
    }));
    EXPECT_FALSE(set_ctrl_c_handler([] { return true; }));
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ::raise(SIGHUP);  // the terminal the program was started from closed
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace vellora::platform
