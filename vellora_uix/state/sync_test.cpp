#include "vellora_uix/state/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "vellora_protocol/frame.h"

namespace vellora::uix::state {
namespace {

codec::Value sync_json(std::string_view text) { return codec::parse(text).value(); }

// The engine's two ends as the sync sees them: its own channel (here a
// count of flush posts) and the outbound channel the local server reads.
struct Harness {
    int flush_posts = 0;
    std::pair<Sender<protocol::Message>, Receiver<protocol::Message>> out = Channel<protocol::Message>::unbounded();
    StateSync sync{[this] { ++flush_posts; }, out.first};

    void connect() {
        sync.set_connected(true);
        sync.clear_flush_pending();
    }
    // Every batch sent so far, each as its WebSocket frame.
    std::vector<std::string> frames() {
        std::vector<std::string> texts;
        while (true) {
            auto m = out.second.try_recv();
            if (!m.ok()) break;
            auto* batch = std::get_if<protocol::message::Patch>(&*m);
            EXPECT_NE(batch, nullptr);
            if (!batch) continue;
            auto text = protocol::frame::encode(protocol::ProtocolFrame(protocol::frame_kind::StatePatch{batch->patches}));
            EXPECT_TRUE(text.ok());
            texts.push_back(*text);
        }
        return texts;
    }
};

TEST(StateSyncTest, OneFlushPerBurstAndOneFrameForIt) {
    Harness h;
    h.connect();
    for (int i = 0; i < 10; ++i) h.sync.update(StateChange::set("/n/" + std::to_string(i), codec::Value(i)));
    EXPECT_EQ(h.flush_posts, 1);
    EXPECT_TRUE(h.sync.flush_pending());
    h.sync.flush();
    EXPECT_FALSE(h.sync.flush_pending());
    auto frames = h.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              R"([36,{"ns":"sync","changes":[{"type":"assoc","path":"/n/0","value":0},)"
              R"({"type":"assoc","path":"/n/1","value":1},{"type":"assoc","path":"/n/2","value":2},)"
              R"({"type":"assoc","path":"/n/3","value":3},{"type":"assoc","path":"/n/4","value":4},)"
              R"({"type":"assoc","path":"/n/5","value":5},{"type":"assoc","path":"/n/6","value":6},)"
              R"({"type":"assoc","path":"/n/7","value":7},{"type":"assoc","path":"/n/8","value":8},)"
              R"({"type":"assoc","path":"/n/9","value":9}]}])"
              "\r\n");
}

TEST(StateSyncTest, SinglePatchIsStillAnArrayAndEmptyFlushSendsNothing) {
    Harness h;
    h.connect();
    h.sync.update(StateChange::set("/a", sync_json("1")));
    h.sync.flush();
    EXPECT_EQ(h.frames(), std::vector<std::string>{"[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"/a\",\"value\":1}]}]\r\n"});

    // A change that changes nothing still asks for a flush, which then sends nothing.
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    log::set_filter(log::Filter(log::Level::trace));
    h.sync.update(StateChange::set("/a", sync_json("1")));
    EXPECT_EQ(h.flush_posts, 2);
    h.sync.flush();
    log::set_sinks({log::stderr_sink()});
    log::set_filter(log::Filter(log::Level::info));
    EXPECT_TRUE(h.frames().empty());
    bool logged = false;
    for (const auto& r : sink->records())
        if (r.target == "vellora_uix::state::sync" && r.message == "sync 0 changes") logged = true;
    EXPECT_TRUE(logged);
}

TEST(StateSyncTest, NothingIsKeptOrSentWhileNoClientIsConnected) {
    Harness h;
    // Long stretches without a client keep the queue empty however much changes.
    for (int i = 0; i < 10000; ++i)
        h.sync.update(StateChange::merge("/pages/~i" + std::to_string(i % 50), sync_json(R"({"scroll":)" + std::to_string(i) + "}")));
    EXPECT_EQ(h.flush_posts, 0);
    EXPECT_EQ(h.sync.queued_patches(), 0u);
    EXPECT_EQ(h.sync.queued_bytes(), 0u);
    // The tree itself is complete: a request for it sees every change.
    EXPECT_EQ(codec::to_text(*h.sync.get("/pages/~i49")), R"({"scroll":9999})");
    h.sync.flush();
    EXPECT_TRUE(h.frames().empty());

    // Patches queued before a disconnect stay; a flush taken afterwards keeps them.
    h.connect();
    h.sync.update(StateChange::set("/a", sync_json("1")));
    h.sync.set_connected(false);
    h.sync.flush();
    EXPECT_TRUE(h.frames().empty());
    EXPECT_EQ(h.sync.queued_patches(), 1u);
    EXPECT_TRUE(h.sync.flush_pending());
    h.sync.update(StateChange::set("/b", sync_json("1")));
    EXPECT_EQ(h.flush_posts, 1);

    // The next client starts from the whole tree.
    h.connect();
    h.sync.flush_all_state();
    EXPECT_EQ(h.flush_posts, 2);
    h.sync.flush();
    auto frames = h.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].rfind(R"([36,{"ns":"sync","changes":[{"type":"merge","path":"/","value":{"a":1,"b":1,"pages":{)", 0), 0u)
        << frames[0];
}

TEST(StateSyncTest, ReconnectBeforeTheFlushIsTaken) {
    Harness h;
    h.connect();
    h.sync.update(StateChange::set("/a", sync_json("1")));
    EXPECT_EQ(h.flush_posts, 1);
    // A second client connects: the next batch is the full state, and a second
    // flush is posted because the pending flag was cleared.
    h.connect();
    h.sync.flush_all_state();
    EXPECT_EQ(h.flush_posts, 2);
    h.sync.flush();
    h.sync.update(StateChange::set("/b", sync_json("2")));
    EXPECT_EQ(h.flush_posts, 3);
    h.sync.flush();  // the second flush of the reconnect finds only newer patches
    h.sync.flush();
    auto frames = h.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"merge\",\"path\":\"/\",\"value\":{\"a\":1}}]}]\r\n");
    EXPECT_EQ(frames[1], "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"/b\",\"value\":2}]}]\r\n");
}

TEST(StateSyncTest, DiscardKeepsPendingAndSnapshotSeesUnsentChanges) {
    Harness h;
    h.connect();
    h.sync.update(StateChange::set("/a", sync_json(R"({"x":[1]})")));
    h.sync.update(StateChange::push("/a/x", sync_json("2")));
    EXPECT_EQ(codec::to_text(h.sync.snapshot()), R"({"a":{"x":[1,2]}})");
    h.sync.discard_changes();
    EXPECT_EQ(h.sync.queued_patches(), 0u);
    EXPECT_TRUE(h.sync.flush_pending());
    h.sync.flush();
    EXPECT_TRUE(h.frames().empty());
}

TEST(StateSyncTest, CopiesShareTheTreeAndRefusedChangesAreLogged) {
    Harness h;
    StateSync copy = h.sync;
    copy.update(StateChange::set("/s", sync_json(R"("text")")));
    EXPECT_EQ(codec::to_text(*h.sync.get("/s")), R"("text")");

    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    h.sync.update(StateChange::set("/s/k", sync_json("1")));
    log::set_sinks({log::stderr_sink()});
    EXPECT_EQ(codec::to_text(h.sync.snapshot()), R"({"s":"text"})");
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "state change refused");
}

TEST(StateSyncTest, ClosedOutboundDropsTheBatch) {
    int posts = 0;
    auto [tx, rx] = Channel<protocol::Message>::unbounded();
    StateSync sync([&] { ++posts; }, tx);
    rx.reset();  // the server is gone
    sync.set_connected(true);
    sync.update(StateChange::set("/a", sync_json("1")));
    sync.flush();
    EXPECT_EQ(sync.queued_patches(), 0u);
    EXPECT_EQ(posts, 1);
}

}  // namespace
}  // namespace vellora::uix::state
