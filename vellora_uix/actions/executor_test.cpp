// The executor and the manager over probe tasks that the test steps by hand:
// hooks, controls, replacement by id, exceptions, the thread's name and the
// removal of the record on the timer.
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/thread_name.h"
#include "vellora_uix/actions/actions_harness.h"

namespace vellora::uix::actions {
namespace {

using testing::ActionsHarness;
using namespace std::chrono_literals;

// What the probe tasks saw, shared with the test.
struct ProbeLog {
    std::atomic<int> pauses{0}, resumes{0}, ends{0}, aborts{0}, runs{0};
    std::mutex mu;
    std::string thread_name;
    // The test hands out steps: "step" returns Running, "end" Ended, "throw" throws.
    std::pair<Sender<std::string>, Receiver<std::string>> steps = Channel<std::string>::unbounded();
};

class ProbeTask final : public ActionTask {
public:
    explicit ProbeTask(std::shared_ptr<ProbeLog> log) : log_(std::move(log)) {}
    ActionStatus prepare(ActionContext&) override {
        std::lock_guard l(log_->mu);
        log_->thread_name = thread::current_name();
        return ActionStatus::Running;
    }
    ActionStatus run(ActionContext& ctx) override {
        ++log_->runs;
        auto s = log_->steps.second.recv_timeout(std::chrono::seconds(30));
        if (!s.ok()) return ActionStatus::Ended;
        if (s.value() == "throw") throw std::runtime_error("probe failure");
        if (s.value() == "end") {
            ctx.report_success("done");
            return ActionStatus::Ended;
        }
        return ActionStatus::Running;
    }
    void on_pause(ActionContext&) override { ++log_->pauses; }
    void on_resume(ActionContext&) override { ++log_->resumes; }
    void on_end(ActionContext&) override { ++log_->ends; }
    void on_abort(ActionContext&) override { ++log_->aborts; }

private:
    std::shared_ptr<ProbeLog> log_;
};

// Each create gets the next probe log in turn.
class ProbeRegistry final : public ActionRegistry {
public:
    std::unique_ptr<ActionTask> create_task(const PageContext&, const protocol::Action&) override {
        std::lock_guard l(mu);
        logs.push_back(std::make_shared<ProbeLog>());
        return std::make_unique<ProbeTask>(logs.back());
    }
    std::shared_ptr<ProbeLog> log(std::size_t i) {
        std::lock_guard l(mu);
        return i < logs.size() ? logs[i] : nullptr;
    }
    std::mutex mu;
    std::vector<std::shared_ptr<ProbeLog>> logs;
};

class ExecutorTest : public ActionsHarness {
protected:
    ExecutorTest() : ActionsHarness(registry_holder()) {}
    static std::shared_ptr<ActionRegistry> registry_holder() {
        last_registry = std::make_shared<ProbeRegistry>();
        return last_registry;
    }
    void SetUp() override { registry = last_registry; }
    void step(std::size_t i, const std::string& s) { (void)registry->log(i)->steps.first.send(s); }
    bool paused(std::uint64_t id) const { return at(record(id) + "/paused?").as_bool(); }

    static inline std::shared_ptr<ProbeRegistry> last_registry;
    std::shared_ptr<ProbeRegistry> registry;
};

protocol::Action any_action() { return protocol::Action(protocol::action::Paste{}); }

TEST_F(ExecutorTest, PauseTwiceResumeOnceCallsEachHookOnceAndTheThreadIsNamed) {
    create(7, any_action());
    send(protocol::ActionCommand::pause(7));
    send(protocol::ActionCommand::pause(7));
    send(protocol::ActionCommand::resume(7));
    ASSERT_TRUE(wait_for([&] { return registry->log(0) && registry->log(0)->runs >= 1; }));
    step(0, "step");
    ASSERT_TRUE(wait_for([&] { return registry->log(0)->runs >= 2; }));
    EXPECT_EQ(registry->log(0)->pauses, 1);
    EXPECT_EQ(registry->log(0)->resumes, 1);
    // Both paused? writes were applied: true, then false.
    ASSERT_TRUE(wait_for([&] { return sync_.get(record(7) + "/paused?").has_value() && !paused(7); }));
    step(0, "end");
    ASSERT_TRUE(wait_for([&] { return finished(7) && removals_scheduled == 1; }));
    EXPECT_EQ(registry->log(0)->ends, 1);
    EXPECT_EQ(registry->log(0)->aborts, 0);
    std::lock_guard l(registry->log(0)->mu);
    EXPECT_EQ(registry->log(0)->thread_name, "ActionThread-7");
}

TEST_F(ExecutorTest, ResumeWithoutPauseAndControlsForUnknownIdsDoNothing) {
    send(protocol::ActionCommand::pause(99));
    send(protocol::ActionCommand::abort(99));
    send(protocol::ActionCommand::select(99, protocol::ActionOption{protocol::OptionKind::EntryNameConflict, 1, true}));
    create(3, any_action());
    send(protocol::ActionCommand::resume(3));
    send(protocol::ActionCommand::ping());
    ASSERT_TRUE(wait_for([&] { return registry->log(0) && registry->log(0)->runs >= 1; }));
    step(0, "step");
    ASSERT_TRUE(wait_for([&] { return registry->log(0)->runs >= 2; }));
    step(0, "end");
    ASSERT_TRUE(wait_for([&] { return finished(3) && removals_scheduled == 1; }));
    EXPECT_EQ(registry->log(0)->resumes, 0);
    EXPECT_EQ(registry->log(0)->pauses, 0);
    EXPECT_FALSE(sync_.get(record(3) + "/paused?").has_value());
    EXPECT_FALSE(sync_.get(record(99)).has_value());
}

TEST_F(ExecutorTest, AbortWhilePausedRemovesTheRecordAtOnce) {
    create(4, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(0) && registry->log(0)->runs >= 1; }));
    send(protocol::ActionCommand::pause(4));
    step(0, "step");
    ASSERT_TRUE(wait_for([&] { return paused(4); }));
    send(protocol::ActionCommand::abort(4));
    ASSERT_TRUE(wait_for([&] { return registry->log(0)->aborts == 1 && gone(4); }));
    EXPECT_EQ(registry->log(0)->resumes, 0);
    EXPECT_EQ(registry->log(0)->ends, 0);
    EXPECT_EQ(removals_scheduled, 0);  // no delayed removal after an abort
}

TEST_F(ExecutorTest, ASecondCreateWithTheSameIdReplacesTheFirstWhichStopsWithoutHooks) {
    create(5, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(0) && registry->log(0)->runs >= 1; }));
    create(5, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(1) && registry->log(1)->runs >= 1; }));
    // The first sees its closed channel at its next look.
    step(0, "step");
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(registry->log(0)->ends, 0);
    EXPECT_EQ(registry->log(0)->aborts, 0);
    EXPECT_EQ(registry->log(0)->runs, 1);
    // Controls now reach the second.
    send(protocol::ActionCommand::abort(5));
    step(1, "step");
    ASSERT_TRUE(wait_for([&] { return registry->log(1)->aborts == 1; }));
}

// Before a library closes, its running actions are aborted and waited for:
// none goes on writing to the library that is shutting down. One that does
// not end in time is left, and the wait ends.
TEST_F(ExecutorTest, StoppingAllAbortsTheRunningActionsAndWaitsForThem) {
    create(8, any_action());
    create(9, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(1) && registry->log(0)->runs >= 1 && registry->log(1)->runs >= 1; }));
    // Both between two steps, waiting on their controls.
    send(protocol::ActionCommand::pause(8));
    send(protocol::ActionCommand::pause(9));
    step(0, "step");
    step(1, "step");
    ASSERT_TRUE(wait_for([&] { return paused(8) && paused(9); }));
    manager_->stop_all(20s);
    EXPECT_EQ(registry->log(0)->aborts, 1);
    EXPECT_EQ(registry->log(1)->aborts, 1);
    EXPECT_EQ(registry->log(0)->runs, 1);
    EXPECT_EQ(registry->log(1)->runs, 1);

    create(10, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(2) && registry->log(2)->runs >= 1; }));
    manager_->stop_all(200ms);  // the step never comes in time
    step(2, "step");
    ASSERT_TRUE(wait_for([&] { return registry->log(2)->aborts == 1; }));
    EXPECT_EQ(registry->log(2)->runs, 1);
}

TEST_F(ExecutorTest, AnExceptionInATaskEndsItWithAnErrorRecord) {
    create(6, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(0) && registry->log(0)->runs >= 1; }));
    step(0, "throw");
    ASSERT_TRUE(wait_for([&] { return finished(6) && removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(6), "error"), "ActionPanic(\"probe failure\")");
    EXPECT_EQ(text_at(record(6), "name"), "page");
}

TEST_F(ExecutorTest, AnEndedRecordStaysFourSecondsAndGoesAfterFive) {
    create(8, any_action());
    ASSERT_TRUE(wait_for([&] { return registry->log(0) && registry->log(0)->runs >= 1; }));
    step(0, "end");
    ASSERT_TRUE(wait_for([&] { return finished(8) && removals_scheduled == 1; }));
    // A probe due 4 s after the end runs before the removal, due at 5 s.
    std::atomic<bool> probed{false};
    timer_->run_after(4s, core::task::Job([&] { probed = true; post(senders_.first, internal::FlushState{}); }));
    clock_->advance(4s);
    ASSERT_TRUE(wait_for([&] { return probed && removals_scheduled == 2; }));
    EXPECT_FALSE(gone(8));
    clock_->advance(1s);
    ASSERT_TRUE(wait_for([&] { return gone(8); }));
}

}  // namespace
}  // namespace vellora::uix::actions
