/*
 * Drives a ServerContext from both sides at once: fake queues stand in for the WebSocket clients,
 * and the test itself holds the engine's end of the channel. Each test builds its own Fixture,
 * acts through the context, then compares what the queues collected and what the engine end
 * received. Reading the engine end empties it, so a later check sees just what was sent since the
 * previous one. Reply slots and `done` callbacks write into locals of the test, which is how drops
 * and delayed completions become visible.
 */
#include "vellora_server/context.h"

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "base/log.h"

namespace vellora::server {
namespace {

using protocol::SequenceKind;
using protocol::SubscribeKind;

// Keeps pushed texts in order and refuses more once closed. It leaves push_then as inherited, so
// `after` is never taken over and runs on the test's own thread before the call into the context
// returns.
struct FakeQueue : ClientQueue {
    std::vector<std::string> texts;
    bool closed = false;
    bool push(std::string text) override {
        if (closed) return false;
        texts.push_back(std::move(text));
        return true;
    }
    void close() override { closed = true; }
};

// `ch` must stay declared before `ctx`: members are initialized in declaration order, and `ctx` is
// built from `ch.input`.
struct Fixture {
    protocol::EngineChannels ch = protocol::make_engine_channels();
    ServerContext ctx{ch.input};

    // What the engine received, as kind names.
    std::vector<std::string> engine_got() {
        // Drains the channel without blocking, stopping when nothing is waiting or the receive
        // reports an error. A second call right after therefore returns an empty list.
        std::vector<std::string> out;
        while (auto m = ch.engine.input.try_recv()) {
            if (!m.ok()) break;
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, protocol::Event>) {
                        // std::get throws if the event is not a ClientEvent, so an unexpected
                        // event kind fails the test instead of being named wrongly.
                        const auto& ce = std::get<protocol::ClientEvent>(v);
                        out.push_back(std::holds_alternative<protocol::client::Connect>(ce) ? "connect" : "disconnect");
                    } else if constexpr (std::is_same_v<V, protocol::Command>) {
                        out.push_back("command");
                    } else if constexpr (std::is_same_v<V, protocol::message::Request>) {
                        out.push_back("request " + std::to_string(v.seq));
                    } else {
                        out.push_back("other");
                    }
                },
                static_cast<const protocol::Message::variant&>(*m));
        }
        return out;
    }
};

protocol::Event connect() { return protocol::Event(protocol::ClientEvent(protocol::client::Connect{})); }

TEST(ServerContext, SequencePoolsCountSeparatelyAndNeverWrap) {
    Fixture f;
    // Both ends belong to the range: a count of 100 on a fresh pool gives 0 to 100, so the next
    // range starts at 101, and a count of 1 there gives 101 to 102. A count of 0 still uses up one
    // number.
    auto a = f.ctx.allocate_sequence(SequenceKind::Action, 100);
    auto b = f.ctx.allocate_sequence(SequenceKind::Action, 1);
    auto r = f.ctx.allocate_sequence(SequenceKind::Request, 0);
    auto r2 = f.ctx.allocate_sequence(SequenceKind::Request, 0);
    EXPECT_EQ(a->min, 0u);
    EXPECT_EQ(a->max, 100u);
    EXPECT_EQ(b->min, 101u);
    EXPECT_EQ(b->max, 102u);
    EXPECT_EQ(r->min, 0u);
    EXPECT_EQ(r->max, 0u);
    EXPECT_EQ(r2->min, 1u);

    // A range that would pass 2^64 - 1 is refused and the pool stays put.
    EXPECT_FALSE(f.ctx.allocate_sequence(SequenceKind::Action, UINT64_MAX).has_value());
    // Still 103, straight after b's 102, which shows that the refused call took nothing.
    EXPECT_EQ(f.ctx.allocate_sequence(SequenceKind::Action, 0)->min, 103u);
    // The pool stands at 104, so this range ends at 104 + (2^64 - 1 - 105) = 2^64 - 2 and leaves
    // 2^64 - 1 as the next number. Even a count of 0 is then refused, since the pool could not go
    // on past it without wrapping.
    EXPECT_TRUE(f.ctx.allocate_sequence(SequenceKind::Action, UINT64_MAX - 105).has_value());
    EXPECT_FALSE(f.ctx.allocate_sequence(SequenceKind::Action, 0).has_value());
}

TEST(ServerContext, SubscriptionsAndTheEngineEventsOfSyncClients) {
    Fixture f;
    auto q1 = std::make_shared<FakeQueue>();
    auto q2 = std::make_shared<FakeQueue>();
    f.ctx.add_client(1, q1);
    f.ctx.add_client(2, q2);
    f.ctx.subscribe(1, SubscribeKind::Event);
    f.ctx.subscribe(1, SubscribeKind::Sync);
    f.ctx.subscribe(1, SubscribeKind::Sync);  // every sync subscription tells the engine
    f.ctx.subscribe(2, SubscribeKind::Event);
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"connect", "connect"}));

    f.ctx.remove_client(2);  // only an event subscriber: the engine hears nothing
    EXPECT_TRUE(q2->closed);
    EXPECT_TRUE(f.engine_got().empty());
    f.ctx.remove_client(1);
    EXPECT_TRUE(q1->closed);
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"disconnect"}));
    EXPECT_EQ(f.ctx.client_count(), 0u);
    for (auto k : {SubscribeKind::Event, SubscribeKind::Sync, SubscribeKind::Command})
        EXPECT_FALSE(f.ctx.is_subscribed(1, k));
}

// A client that connects before an older one has left (a reload, a second
// window) keeps the engine connected: the engine hears Disconnect only when
// the last sync client goes.
TEST(ServerContext, OnlyTheLastSyncClientsLeavingDisconnectsTheEngine) {
    Fixture f;
    for (ClientId id : {1, 2, 3}) f.ctx.add_client(id, std::make_shared<FakeQueue>());
    f.ctx.subscribe(1, SubscribeKind::Sync);
    f.ctx.subscribe(2, SubscribeKind::Sync);
    f.ctx.subscribe(3, SubscribeKind::Event);
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"connect", "connect"}));
    f.ctx.remove_client(1);
    f.ctx.remove_client(3);
    // Client 3 followed events alone, so its leaving does not count either way; client 2 is what
    // holds the disconnect back.
    EXPECT_TRUE(f.engine_got().empty()) << "client 2 still follows the state";
    f.ctx.remove_client(2);
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"disconnect"}));
}

TEST(ServerContext, BroadcastsGoToTheirSubscribersOnly) {
    Fixture f;
    auto events = std::make_shared<FakeQueue>();
    auto sync = std::make_shared<FakeQueue>();
    auto commands = std::make_shared<FakeQueue>();
    f.ctx.add_client(1, events);
    f.ctx.add_client(2, sync);
    f.ctx.add_client(3, commands);
    f.ctx.subscribe(1, SubscribeKind::Event);
    f.ctx.subscribe(2, SubscribeKind::Sync);
    f.ctx.subscribe(3, SubscribeKind::Command);
    f.ctx.subscribe(4, SubscribeKind::Event);  // not a client: skipped

    // The event comes from the engine, so it goes to event subscribers and is not sent back. The
    // "connect" expected at the end stems from client 2's sync subscription.
    f.ctx.dispatch_engine_message(protocol::Message(connect()));
    f.ctx.dispatch_engine_message(protocol::Message(protocol::message::Patch{
        {protocol::Patch{protocol::PatchKind::Assoc, "p", "5"}, protocol::Patch{protocol::PatchKind::Dissoc, "p", {}}}}));
    f.ctx.dispatch_command(RoutedCommand::to_clients(protocol::Command(protocol::command::OpenMainWindow{})));
    // The two dispatch_command calls take opposite routes: the first reaches command subscribers
    // alone, this one the engine alone. A command arriving from the engine, as in the next call,
    // reaches neither.
    f.ctx.dispatch_command(RoutedCommand::to_engine(protocol::Command(protocol::command::Import{})));
    f.ctx.dispatch_engine_message(protocol::Message(protocol::Command(protocol::command::Import{})));  // not sent

    ASSERT_EQ(events->texts.size(), 1u);
    EXPECT_EQ(events->texts[0].substr(0, 4), "[94,");
    ASSERT_EQ(sync->texts.size(), 1u);
    // Both patches travel in one frame, in their given order. The assoc value "5" is already JSON
    // text and appears as the number 5, not as a string; a dissoc carries no value key.
    EXPECT_EQ(sync->texts[0],
              "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"p\",\"value\":5},"
              "{\"type\":\"dissoc\",\"path\":\"p\"}]}]\r\n");
    ASSERT_EQ(commands->texts.size(), 1u);
    EXPECT_EQ(commands->texts[0].substr(0, 4), "[58,");
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"connect", "command"}));
}

TEST(ServerContext, AClosedQueueIsPurgedAfterTheNextBroadcastWithoutDisconnect) {
    Fixture f;
    auto q = std::make_shared<FakeQueue>();
    f.ctx.add_client(7, q);
    f.ctx.subscribe(7, SubscribeKind::Event);
    f.ctx.subscribe(7, SubscribeKind::Sync);
    (void)f.engine_got();
    // Closes the queue behind the context's back, so the context can learn of it just by a failed
    // push during the broadcast.
    q->closed = true;  // its writer has gone
    f.ctx.dispatch_engine_message(protocol::Message(connect()));
    EXPECT_EQ(f.ctx.client_count(), 0u);
    EXPECT_FALSE(f.ctx.is_subscribed(7, SubscribeKind::Event));
    EXPECT_FALSE(f.ctx.is_subscribed(7, SubscribeKind::Sync));
    // Purging differs from remove_client here: client 7 was the last sync client, yet the engine
    // gets no disconnect.
    EXPECT_TRUE(f.engine_got().empty());
}

TEST(ServerContext, ResponsesReachTheirWaiterAndANewerWaiterReplacesTheOlder) {
    Fixture f;
    std::vector<std::string> got;
    // The slots write to `got`, which is destroyed before `f`. A slot still waiting at the end of
    // the test would fire from its destructor into a dead vector, so each must be answered or
    // dropped before then.
    auto slot = [&](std::string name) {
        return ReplySlot([&got, name](std::optional<protocol::Response> r) {
            got.push_back(name + (r ? ":response" : ":dropped"));
        });
    };
    f.ctx.send_request(5, protocol::Request(protocol::request::Ping{}), slot("first"));
    f.ctx.send_request(5, protocol::Request(protocol::request::Ping{}), slot("second"));
    EXPECT_EQ(got, (std::vector<std::string>{"first:dropped"}));
    // Nobody waits for number 9, so this response is ignored and leaves the slot under 5 in place.
    f.ctx.dispatch_engine_message(protocol::Message(protocol::message::Response{9, protocol::Response(protocol::response::Ok{})}));
    f.ctx.dispatch_engine_message(protocol::Message(protocol::message::Response{5, protocol::Response(protocol::response::Ok{})}));
    EXPECT_EQ(got, (std::vector<std::string>{"first:dropped", "second:response"}));
    EXPECT_EQ(f.ctx.pending_count(), 0u);
    // Replacing a waiter does not take back its request: the engine receives both, and the first
    // response to 5 goes to the newer slot.
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"request 5", "request 5"}));
}

TEST(ServerContext, RequestsFailOnceTheEngineIsGoneOrTheServerStops) {
    Fixture f;
    int dropped = 0;
    // Counts drops alone; a real response would add 0.
    auto slot = [&] { return ReplySlot([&](std::optional<protocol::Response> r) { dropped += r ? 0 : 1; }); };
    f.ctx.send_request(1, protocol::Request(protocol::request::Ping{}), slot());
    EXPECT_EQ(dropped, 0);
    f.ctx.close_pending();
    EXPECT_EQ(dropped, 1);
    // close_pending is lasting: a slot registered after it is dropped within send_request itself.
    f.ctx.send_request(2, protocol::Request(protocol::request::Ping{}), slot());
    EXPECT_EQ(dropped, 2);

    Fixture g;
    // Overwriting the engine's ends destroys the receiver, so the send fails and the slot must not
    // stay in the table.
    g.ch.engine = protocol::EngineEnds{};
    g.ctx.send_request(1, protocol::Request(protocol::request::Ping{}), slot());
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(g.ctx.pending_count(), 0u);
}

TEST(ServerContext, HandledTextsReachTheEngineAndBadFramesAreLoggedRedacted) {
    Fixture f;
    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sinks({capture});
    auto q = std::make_shared<FakeQueue>();
    f.ctx.add_client(3, q);
    int done = 0;
    auto count = [&] { ++done; };
    // "hunter2" marks client content inside otherwise malformed frames, so that the log check
    // below can find any copy of it. `done` runs for a bad text too, hence five calls for five
    // texts.
    for (const char* bad : {"{}", "[1]", R"([63,1,{"type":"hunter2"}])", R"([63,1,"hunter2"])",
                            R"([58,{"type":"open_url","data":{"url":"hunter2","x":"hunter2"}}])"})
        f.ctx.handle_text(3, bad, count);
    EXPECT_EQ(done, 5);
    // Reuses number 1 from the bad frames. Those were answered with an error and never registered,
    // so the ping's slot replaces nothing.
    f.ctx.handle_text(3, R"([63,1,{"type":"ping"}])", count);
    // The payload after 64 is not looked at: any value subscribes the client to sync, which sends
    // the engine its "connect".
    f.ctx.handle_text(3, "[64,\"whatever\"]", count);
    // A response sent by a client is accepted and finished at once, but produces no reply and
    // nothing for the engine.
    f.ctx.handle_text(3, R"([126,4,{"type":"ok","result":null}])", count);
    EXPECT_EQ(done, 7);  // the request waits for its response
    f.ctx.dispatch_engine_message(
        protocol::Message(protocol::message::Response{1, protocol::Response(protocol::response::Ok{})}));
    EXPECT_EQ(done, 8);
    // The two requests whose number could be read got their error; then the ping its answer.
    ASSERT_EQ(q->texts.size(), 3u);
    EXPECT_EQ(q->texts[0].rfind("[126,1,{\"type\":\"error\"", 0), 0u) << q->texts[0];
    EXPECT_EQ(q->texts[1].rfind("[126,1,{\"type\":\"error\"", 0), 0u) << q->texts[1];
    EXPECT_EQ(q->texts[2], "[126,1,{\"type\":\"ok\",\"result\":null}]\r\n");
    EXPECT_TRUE(f.ctx.is_subscribed(3, SubscribeKind::Sync));

    bool logged_invalid = false;
    for (const auto& r : capture->records()) {
        // Looks through fields as well as message texts, since content could leak through either.
        for (const auto& fl : r.fields) EXPECT_EQ(fl.value.find("hunter2"), std::string::npos) << fl.value;
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos);
        if (r.message == "invalid message") logged_invalid = true;
    }
    EXPECT_TRUE(logged_invalid);
    EXPECT_EQ(f.engine_got(), (std::vector<std::string>{"request 1", "connect"}));
    log::set_sinks({log::stderr_sink()});
}

}  // namespace
}  // namespace vellora::server
