#include "base/thread_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"

namespace vellora::thread {
namespace {

class ThreadGuard : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sinks({sink});
        log::set_filter(log::Filter::parse("info"));
    }
    void TearDown() override { log::set_sinks({log::stderr_sink()}); }

    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
};

struct NotAnException {};

TEST_F(ThreadGuard, LogsEscapedFailuresWithThePanicText) {
    struct Case {
        const char* thread_name;
        std::function<void()> body;
        const char* message;
    };
    const Case cases[] = {
        {"worker-1", [] { throw std::runtime_error("disk on fire"); },
         "Thread 'worker-1' panicked at 'disk on fire'"},
        {"", [] { throw std::logic_error("assertion failed: num > 0"); },
         "Thread '<unnamed>' panicked at 'assertion failed: num > 0'"},
        {"blocking-worker-12", [] { throw NotAnException{}; },
         "Thread 'blocking-worker-12' panicked at '<cause unknown>'"},
        {"odd", [] { throw 7; }, "Thread 'odd' panicked at '<cause unknown>'"},
    };
    for (const auto& c : cases) {
        sink->clear();
        spawn(c.thread_name, c.body).join();  // the thread ends cleanly
        auto records = sink->records();
        ASSERT_EQ(records.size(), 1u) << c.message;
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_EQ(records[0].level, log::Level::error);
        EXPECT_EQ(records[0].target, "vellora_core::util::panic");
        EXPECT_EQ(records[0].thread, c.thread_name);
    }
}

TEST_F(ThreadGuard, QuietWhenTheBodyReturnsAndNamesTheThread) {
    std::string seen;
    spawn("task-runner-pool-1", [&] { seen = current_name(); }).join();
    EXPECT_EQ(seen, "task-runner-pool-1");  // the full name, beyond the OS limit
    EXPECT_TRUE(sink->records().empty());
}

TEST_F(ThreadGuard, LogPanicForAnotherThreadName) {
    log_panic("", "boom");
    log_panic("timer", "");
    auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Thread '<unnamed>' panicked at 'boom'");
    EXPECT_EQ(records[1].message, "Thread 'timer' panicked at ''");
}

}  // namespace
}  // namespace vellora::thread
