// The cloud checks, the sync switch and the throttled sync-state publication
// of the context, on a real main.db with a manual clock.
#include <gtest/gtest.h>

#include "vellora_core/context/context.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/db/kv.h"

namespace vellora::core {
namespace {

using namespace std::chrono_literals;

using FakeAuth = testing::FixedAuth;
struct FakeConnection : CloudConnection {
    int starts = 0, stops = 0;
    void start() override { ++starts; }
    void stop() override { ++stops; }
};
struct FakeScheduler : TaskScheduler {
    std::vector<JobRun> runs;
    Result<void, Error> schedule(JobRun run) override {
        runs.push_back(run);
        return {};
    }
};
struct FakeSyncer : SyncerWorker {
    SyncerActivity now = SyncerActivity::Idle;
    std::vector<SyncerCommand> sent;
    SyncerActivity activity() const override { return now; }
    bool send(SyncerCommand c) override {
        sent.push_back(c);
        return true;
    }
};

class ContextTest : public db::fe::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto flake = db::Flake::create(1);
        ASSERT_TRUE(flake.ok());
        auto cfg = config::Config::make(false, config::Locale::Zh, std::nullopt, std::nullopt, std::nullopt, false,
                                        dir_ / "cache", 0, {});
        ctx_.emplace(Context{EventSink{.event_sender = [this](records::LibraryEvent e) {
                                 events.push_back(std::move(e));
                                 return true;
                             }},
                             CloudSide{.authenticator = auth,
                                       .connection = conn,
                                       .syncer = syncer},
                             LocalSide{Stores{.config = cfg,
                                              .store = *store_,
                                              .flake = flake.value(),
                                              .clock = &clock},
                                       FileSide{.ignores = *fs_watch::IgnoreRules::make_empty()}},
                             Workers{.scheduler = sched}});
        ctx_->init_sync_state();
    }
    void TearDown() override {
        ctx_.reset();
        StoreTest::TearDown();
    }
    static records::Auth login(std::uint16_t seq) {
        records::Auth a;
        a.device.seq = seq;
        return a;
    }

    ManualClock clock;
    std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    std::shared_ptr<FakeScheduler> sched = std::make_shared<FakeScheduler>();
    std::shared_ptr<FakeSyncer> syncer = std::make_shared<FakeSyncer>();
    std::vector<records::LibraryEvent> events;
    std::optional<Context> ctx_;
};

TEST_F(ContextTest, CloudChecks) {
    EXPECT_FALSE(ctx_->can_download());
    EXPECT_TRUE(std::holds_alternative<records::sync_state::Init>(ctx_->compute_sync_state()));
    auth->auth = login(3);
    EXPECT_TRUE(ctx_->can_download());
    EXPECT_TRUE(ctx_->can_upload());
    ASSERT_TRUE(ctx_->pause_sync().ok());
    EXPECT_FALSE(ctx_->can_upload());
    EXPECT_EQ(conn->stops, 1);
    EXPECT_TRUE(std::holds_alternative<records::sync_state::Paused>(ctx_->compute_sync_state()));
    ASSERT_TRUE(ctx_->resume_sync().ok());
    EXPECT_EQ(conn->starts, 1);
    EXPECT_EQ(syncer->sent, (std::vector<SyncerCommand>{SyncerCommand::Pause, SyncerCommand::Resume}));
    ASSERT_EQ(sched->runs.size(), 1u);
    EXPECT_EQ(sched->runs[0], (JobRun{job::CheckEntryState{}, 1, std::nullopt, false, {}}));
    auto stored = vellora::core::db::kv::get_bool(*db_, "config.sync_mode");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, true);
}

TEST_F(ContextTest, SyncStateIsThrottled) {
    auth->auth = login(3);
    clock.advance(100ms);
    ctx_->update_sync_state();  // changed, but inside the 300 ms window
    EXPECT_TRUE(events.empty());
    clock.advance(250ms);
    ctx_->update_sync_state();
    ASSERT_EQ(events.size(), 1u);
    ctx_->update_sync_state();  // unchanged
    clock.advance(9s);
    ctx_->update_sync_state();
    EXPECT_EQ(events.size(), 1u);
    clock.advance(1001ms);
    ctx_->update_sync_state();
    ASSERT_EQ(events.size(), 2u);
    auto* s = std::get_if<records::SyncState>(&events[1]);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(std::holds_alternative<records::sync_state::Sync>(*s));
    EXPECT_EQ(std::get<records::sync_state::Sync>(*s).event, records::EventSyncState::Finished);
}

TEST_F(ContextTest, LoginChanges) {
    ctx_->handle_auth_event(auth_event::Changed{login(7), std::nullopt});
    EXPECT_EQ(ctx_->flake->node_id(), 7);
    EXPECT_EQ(syncer->sent, (std::vector<SyncerCommand>{SyncerCommand::HashTreeSync, SyncerCommand::SyncNow}));
    EXPECT_EQ(sched->runs.size(), 1u);
    ctx_->handle_auth_event(auth_event::Changed{login(9000), login(7)});  // node id refused, kept
    EXPECT_EQ(ctx_->flake->node_id(), 7);
    EXPECT_EQ(syncer->sent.size(), 2u);
    EXPECT_EQ(sched->runs.size(), 1u);
    ctx_->handle_auth_event(auth_event::Deleted{login(7)});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<records::library_event::AuthDeleted>(events[2]));
}

}  // namespace
}  // namespace vellora::core
