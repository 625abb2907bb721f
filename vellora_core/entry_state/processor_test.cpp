#include "vellora_core/entry_state/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vellora_core/db/test_support.h"
#include "vellora_core/entry_state/pipeline_library.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core::entry_state {
namespace {

using db::testing::LogCapture;
using testing::Bytes;
using testing::PipelineLibrary;
using namespace std::chrono_literals;

// A step that records the ids it sees, in order.
struct Recorder {
    std::mutex mu;
    std::vector<std::int64_t> ids;
    NamedStep step() {
        return {"record", [this](Context&, const db::Entry& e) {
                    std::lock_guard lock(mu);
                    ids.push_back(e.id);
                    return StepResult::unchanged();
                }};
    }
    std::vector<std::int64_t> seen() {
        std::lock_guard lock(mu);
        return ids;
    }
};

// Delayed runs kept for the test to release.
struct HeldTimer {
    std::mutex mu;
    std::vector<std::pair<std::chrono::nanoseconds, task::Job>> runs;
    std::function<void(std::chrono::nanoseconds, task::Job)> fn() {
        return [this](std::chrono::nanoseconds d, task::Job j) {
            std::lock_guard lock(mu);
            runs.emplace_back(d, std::move(j));
        };
    }
    std::optional<task::Job> take(std::chrono::nanoseconds& delay) {
        std::lock_guard lock(mu);
        if (runs.empty()) return std::nullopt;
        delay = runs.front().first;
        task::Job j = std::move(runs.front().second);
        runs.erase(runs.begin());
        return j;
    }
};

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

class ProcessorTest : public ::testing::Test {
protected:
    PipelineLibrary lib;  // without a processor of its own
    std::vector<db::Entry> files(int n) {
        std::vector<db::Entry> out;
        for (int i = 0; i < n; ++i) out.push_back(lib.upload("f" + std::to_string(i) + ".txt", Bytes{'x'}));
        return out;
    }
};

TEST_F(ProcessorTest, DispatchTakesTheOldestThenTheLast) {
    auto es = files(4);
    Recorder rec;
    ProcessorOptions o;
    o.steps = {rec.step()};
    o.max_threads = 1;
    Processor p(o);
    for (const auto& e : es) p.enqueue(e.id);
    p.enqueue(es[1].id);  // already queued: nothing changes
    p.start(lib.ctx());
    ASSERT_TRUE(wait_until([&] { return rec.seen().size() == 4; }));
    EXPECT_EQ(rec.seen(), (std::vector<std::int64_t>{es[0].id, es[3].id, es[2].id, es[1].id}));
    p.shutdown();
    EXPECT_TRUE(p.wait_stopped(10s));
}

TEST_F(ProcessorTest, ShutdownWithThreeQueuedDispatchesExactlyTheFirst) {
    auto es = files(3);
    Recorder rec;
    ProcessorOptions o;
    o.steps = {rec.step()};
    LogCapture logs;
    Processor p(o);
    for (const auto& e : es) p.enqueue(e.id);
    p.shutdown();
    p.start(lib.ctx());
    ASSERT_TRUE(p.wait_stopped(10s));
    ASSERT_TRUE(wait_until([&] { return rec.seen().size() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec.seen(), std::vector<std::int64_t>{es[0].id});
    const auto msgs = logs.messages("vellora_core::entry_state::processor");
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Stop running entry state processor"), msgs.end());
}

TEST_F(ProcessorTest, ANeverStartedProcessorsThreadEndsAtShutdown) {
    ProcessorOptions o;
    o.steps = {};
    Processor p(o);
    p.start(lib.ctx());
    EXPECT_FALSE(p.started());
    p.shutdown();
    EXPECT_TRUE(p.wait_stopped(10s));
}

TEST_F(ProcessorTest, EnqueueBeforeTheStartFlagWaitsForIt) {
    auto es = files(1);
    Recorder rec;
    ProcessorOptions o;
    o.steps = {rec.step()};
    Processor p(o);
    p.start(lib.ctx());
    std::this_thread::sleep_for(50ms);  // the dispatcher is asleep now
    p.enqueue(es[0].id);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rec.seen().empty());
    EXPECT_EQ(p.block_sync_state(), records::BlockSyncState{records::block_sync::Syncing{1}});
    p.set_started();
    ASSERT_TRUE(wait_until([&] { return rec.seen().size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return p.block_sync_state() == records::BlockSyncState{records::block_sync::Finished{}}; }));
    p.shutdown();
    EXPECT_TRUE(p.wait_stopped(10s));
}

TEST_F(ProcessorTest, AFailingStepIsRetriedThreeTimesWithGrowingDelays) {
    auto es = files(1);
    HeldTimer timer;
    std::atomic<int> runs{0};
    ProcessorOptions o;
    o.steps = {{"fail", [&](Context&, const db::Entry&) {
                    ++runs;
                    return StepResult::failed(Error::from_io("disk on fire", "Other"));
                }}};
    o.run_after = timer.fn();
    LogCapture logs;
    Processor p(o);
    p.start(lib.ctx());
    p.set_started();
    p.enqueue(es[0].id);
    std::vector<std::chrono::nanoseconds> delays;
    for (int i = 0; i < 3; ++i) {
        std::chrono::nanoseconds d{};
        std::optional<task::Job> job;
        ASSERT_TRUE(wait_until([&] { return (job = timer.take(d)).has_value(); }));
        delays.push_back(d);
        ASSERT_TRUE(wait_until([&] { return p.block_sync_state() == records::BlockSyncState{records::block_sync::Finished{}}; }));
        (*job)();
    }
    ASSERT_TRUE(wait_until([&] { return runs.load() == 4; }));
    std::this_thread::sleep_for(100ms);
    std::chrono::nanoseconds none{};
    EXPECT_FALSE(timer.take(none).has_value());
    EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{5s, 10s, 60s}));
    std::vector<std::string> failures;
    for (const auto& m : logs.messages("vellora_core::entry_state::processor"))
        if (m.rfind("Failed to process item ", 0) == 0) failures.push_back(m);
    ASSERT_EQ(failures.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(failures[i].rfind("Failed to process item Item { id: " + std::to_string(es[0].id) +
                                        ", retry_times: " + std::to_string(i) + " }, reason: ",
                                    0),
                  0u)
            << failures[i];
    p.shutdown();
    EXPECT_TRUE(p.wait_stopped(10s));
}

TEST_F(ProcessorTest, DeletedEntriesFoldersAndThrowingStepsEndCleanly) {
    auto es = files(1);
    Recorder rec;
    HeldTimer timer;
    ProcessorOptions o;
    o.steps = {rec.step(), {"throw", [](Context&, const db::Entry& e) -> StepResult {
                                if (e.name == "f0.txt") throw std::runtime_error("boom");
                                return StepResult::unchanged();
                            }}};
    o.run_after = timer.fn();
    LogCapture logs;
    Processor p(o);
    p.start(lib.ctx());
    p.set_started();
    p.enqueue(999999);     // no such entry
    p.enqueue(db::ROOT_ID);  // a folder
    p.enqueue(es[0].id);   // its step throws
    std::chrono::nanoseconds d{};
    std::optional<task::Job> job;
    ASSERT_TRUE(wait_until([&] { return (job = timer.take(d)).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return p.block_sync_state() == records::BlockSyncState{records::block_sync::Finished{}}; }));
    EXPECT_EQ(rec.seen(), std::vector<std::int64_t>{es[0].id});
    int failures = 0;
    for (const auto& m : logs.messages("vellora_core::entry_state::processor"))
        failures += m.rfind("Failed to process item ", 0) == 0;
    EXPECT_EQ(failures, 1);
    // The id left in_progress: it can be queued again.
    p.enqueue(es[0].id);
    ASSERT_TRUE(wait_until([&] { return rec.seen().size() == 2; }));
    p.shutdown();
    EXPECT_TRUE(p.wait_stopped(10s));
}

TEST_F(ProcessorTest, CloudErrorsSetTheBlockState) {
    auto es = files(1);
    HeldTimer timer;
    std::mutex mu;
    std::optional<Error> next;
    ProcessorOptions o;
    o.steps = {{"cloud", [&](Context&, const db::Entry&) {
                    std::lock_guard lock(mu);
                    return next ? StepResult::failed(*next) : StepResult::unchanged();
                }}};
    o.run_after = timer.fn();
    Processor p(o);
    p.start(lib.ctx());
    p.set_started();
    auto api_error = [](int code, std::string kind) {
        ApiError a;
        a.code = code;
        a.kind = std::move(kind);
        return Error::from_http_api(HttpApiError{http_api_error::Api{a}});
    };
    struct Case {
        Error error;
        records::BlockSyncState state;
    } cases[] = {
        {api_error(409, "exceeds_space_limit"), records::block_sync::NotEnoughRemoteSpace{}},
        {api_error(404, "not_found"), records::block_sync::RemoteSyncFailed{"云端文件不存在：f0.txt"}},
        {Error::from_http_api(HttpApiError{http_api_error::Http{"404", "ResourceNotFound", true}}),
         records::block_sync::RemoteSyncFailed{"云端文件不存在：f0.txt"}},
        {api_error(500, "server"), records::block_sync::RemoteSyncFailed{"服务器错误"}},
        {Error::with_text(ErrorKind::NotEnoughDiskSpace, "x"), records::block_sync::NotEnoughDiskSpace{}},
        {Error::with_text(ErrorKind::NotEnoughRemoteSpace, "x"), records::block_sync::NotEnoughRemoteSpace{}},
        // No state of its own: the counts are taken again.
        {Error::from_io("disk", "Other"), records::block_sync::Finished{}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mu);
            next = c.error;
        }
        p.enqueue(es[0].id);
        EXPECT_TRUE(wait_until([&] { return p.block_sync_state() == c.state; })) << c.error.debug();
        std::chrono::nanoseconds d{};
        ASSERT_TRUE(wait_until([&] { return timer.take(d).has_value(); }));
    }
    // A job that succeeds takes the state back to the counts.
    {
        std::lock_guard lock(mu);
        next = api_error(409, "exceeds_space_limit");
    }
    p.enqueue(es[0].id);
    ASSERT_TRUE(wait_until([&] { return p.block_sync_state() == records::BlockSyncState{records::block_sync::NotEnoughRemoteSpace{}}; }));
    {
        std::lock_guard lock(mu);
        next.reset();
    }
    std::chrono::nanoseconds d{};
    ASSERT_TRUE(wait_until([&] { return timer.take(d).has_value(); }));
    p.enqueue(es[0].id);
    EXPECT_TRUE(wait_until([&] { return p.block_sync_state() == records::BlockSyncState{records::block_sync::Finished{}}; }));
    p.shutdown();
    EXPECT_TRUE(p.wait_stopped(10s));
}

TEST(ProcessorFace, TheInitializeFetchAnswersUnchangedWithoutTheCloud) {
    PipelineLibrary lib;
    db::Entry e = lib.upload("a.txt", Bytes{'a'});
    Processor p;
    auto r = p.fetch_file_thumbnail(lib.ctx(), e);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
}

// Steps held at a gate until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> began{0};
    std::atomic<int> ended{0};
    NamedStep step() {
        return {"held", [this](Context&, const db::Entry&) {
                    began.fetch_add(1);
                    {
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return open; });
                    }
                    ended.fetch_add(1);
                    return StepResult::unchanged();
                }};
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// A library with many queued entries shut down while steps run: shutdown
// returns only once the steps handed out have ended and let go of the
// library, and no step starts after it.
TEST_F(ProcessorTest, ShutdownWaitsForTheJobsItHandedOut) {
    auto es = files(40);
    Gate gate;
    ProcessorOptions o;
    o.steps = {gate.step()};
    o.max_threads = 2;
    const long held_before = lib.ctx().flake.use_count();
    Processor p(o);
    for (const auto& e : es) p.enqueue(e.id);
    p.set_started();
    p.start(lib.ctx());
    ASSERT_TRUE(wait_until([&] { return gate.began.load() == 2; }));

    int began_at_return = -1, ended_at_return = -1;
    long held_at_return = -1;
    std::thread stopper([&] {
        p.shutdown();
        began_at_return = gate.began.load();
        ended_at_return = gate.ended.load();
        held_at_return = lib.ctx().flake.use_count();
    });
    std::this_thread::sleep_for(100ms);  // the stop is queued behind the running steps
    gate.release();
    stopper.join();

    EXPECT_GE(began_at_return, 2);
    EXPECT_EQ(ended_at_return, began_at_return);
    EXPECT_LT(began_at_return, 40);
    EXPECT_EQ(held_at_return, held_before);
    EXPECT_TRUE(p.wait_stopped(0ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.began.load(), began_at_return);
}

// Shutdown gives up after its bound when a step never ends.
TEST_F(ProcessorTest, ShutdownWaitsOnlyUpToItsBound) {
    auto es = files(1);
    Gate gate;
    LogCapture logs;
    ProcessorOptions o;
    o.steps = {gate.step()};
    o.stop_wait = 200ms;
    Processor p(o);
    p.enqueue(es[0].id);
    p.set_started();
    p.start(lib.ctx());
    ASSERT_TRUE(wait_until([&] { return gate.began.load() == 1; }));
    p.shutdown();
    EXPECT_EQ(gate.ended.load(), 0);
    const auto msgs = logs.messages("vellora_core::entry_state::processor");
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Entry state processor still busy at shutdown"), msgs.end());
    gate.release();
    ASSERT_TRUE(wait_until([&] { return gate.ended.load() == 1; }));
    EXPECT_TRUE(p.wait_stopped(10s));
}

}  // namespace
}  // namespace vellora::core::entry_state
