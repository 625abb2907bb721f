/*
 * Tests both directions of the engine's channels by playing the engine through `ch.engine`.
 * Messages sent through `EngineInput` are read from the engine's receiver, and messages put into
 * the engine's sender come back through `recv_timeout`, with listeners checked on the side. The
 * timing tests need a second thread, because the receive blocks the test's own.
 */
#include "vellora_protocol/engine_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

namespace vellora::protocol {
namespace {

using namespace std::chrono_literals;

Event connect_event() { return Event(ClientEvent(client::Connect{})); }

TEST(EngineChannel, SendsReachTheEngineAsTheirKinds) {
    auto ch = make_engine_channels();
    // The copy sends into the same channel, so its event must arrive between the two messages sent
    // through the original.
    EngineInput copy = ch.input;
    ch.input.send_command(Command(command::Shutdown{}));
    copy.send_event(connect_event());
    ch.input.send_request(7, Request(request::Ping{}));

    auto m1 = ch.engine.input.recv();
    ASSERT_TRUE(m1.ok());
    EXPECT_TRUE(std::holds_alternative<command::Shutdown>(std::get<Command>(*m1)));
    auto m2 = ch.engine.input.recv();
    ASSERT_TRUE(m2.ok());
    EXPECT_TRUE(std::holds_alternative<ClientEvent>(std::get<Event>(*m2)));
    auto m3 = ch.engine.input.recv();
    ASSERT_TRUE(m3.ok());
    const auto& req = std::get<message::Request>(*m3);
    // The sequence number travels beside the request in the message, so it must come out as the 7
    // that went in.
    EXPECT_EQ(req.seq, 7u);
    EXPECT_TRUE(std::holds_alternative<request::Ping>(req.request));
}

TEST(EngineChannel, WithoutListenersMessagesComeBackUnchanged) {
    auto ch = make_engine_channels();
    ASSERT_TRUE(ch.engine.output.send(Message(Command(command::Import{}))).ok());
    auto m = ch.output.recv_timeout(1s);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(std::holds_alternative<command::Import>(std::get<Command>(*m)));
}

TEST(EngineChannel, RelaysCommandsAndEventsToLiveListenersAndKeepsGoneOnes) {
    auto ch = make_engine_channels();
    auto [ev_gone_tx, ev_gone_rx] = Channel<Event>::unbounded();
    auto [ev_tx, ev_rx] = Channel<Event>::unbounded();
    auto [cmd_tx, cmd_rx] = Channel<Command>::unbounded();
    ch.output.add_event_listener(ev_gone_tx);
    ch.output.add_event_listener(ev_tx);
    ch.output.add_command_listener(cmd_tx);
    // Dropping the receiver before anything is sent makes each relay to the first listener fail,
    // and the live listener behind it must still be served.
    ev_gone_rx.reset();

    ASSERT_TRUE(ch.engine.output.send(Message(connect_event())).ok());
    ASSERT_TRUE(ch.engine.output.send(Message(Command(command::PauseSync{}))).ok());
    ASSERT_TRUE(ch.engine.output.send(Message(message::Response{3, Response(response::Ok{})})).ok());
    ASSERT_TRUE(ch.engine.output.send(Message(message::Patch{})).ok());
    ASSERT_TRUE(ch.engine.output.send(Message(connect_event())).ok());

    // Relaying happens inside `recv_timeout`, so all five messages must be received before the
    // listeners' channels are checked.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.output.recv_timeout(1s).ok()) << i;

    // Two events reached the live listener; the command its listener; nothing else was relayed.
    EXPECT_TRUE(ev_rx.try_recv().ok());
    EXPECT_TRUE(ev_rx.try_recv().ok());
    // The third try finds the channel empty: of the five messages just two were events, and the
    // command, response and patch stayed out.
    EXPECT_FALSE(ev_rx.try_recv().ok());
    auto c = cmd_rx.try_recv();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(std::holds_alternative<command::PauseSync>(*c));
    EXPECT_FALSE(cmd_rx.try_recv().ok());
}

TEST(EngineChannel, TimesOutOnAnIdleEngine) {
    auto ch = make_engine_channels();
    ManualClock clock;
    std::thread mover([&] {
        // Time moves only after the receive waits on its deadline. If the clock were advanced
        // earlier, `recv_timeout` would read the later time as its start and set a deadline that
        // nobody reaches.
        clock.await_waiter(clock.steady_now() + 1s);
        clock.advance(1s);
    });
    auto r = ch.output.recv_timeout(1s, clock);
    // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    mover.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), EngineRecvError::Timeout);
}

TEST(EngineChannel, AHugeTimeOutWaitsWithoutDeadline) {
    auto ch = make_engine_channels();
    // The thread sends through its own copy of the sender, while `ch.engine` keeps the channel
    // connected after the thread ends.
    std::thread engine([out = ch.engine.output]() mutable {
        std::this_thread::sleep_for(10ms);
        (void)out.send(Message(Command(command::Import{})));
    });
    // Added to the current time, this timeout would pass the end of the clock's range, so the
    // receive must take the branch without a deadline and wait for the message.
    auto r = ch.output.recv_timeout(std::chrono::nanoseconds::max());
    engine.join();
    EXPECT_TRUE(r.ok());
}

TEST(EngineChannel, AfterTheEngineEndedReceivesAreDisconnectedAndSendsStillSucceed) {
    auto ch = make_engine_channels();
    // Assigning empty ends drops the engine's receiver and its sender together, which closes the
    // input channel and disconnects the output channel.
    ch.engine = EngineEnds{};
    auto r = ch.output.recv_timeout(1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), EngineRecvError::Disconnected);
    EXPECT_TRUE(ch.input.is_closed());
    ch.input.send_command(Command(command::Shutdown{}));  // dropped without notice
    ch.input.send_request(1, Request(request::Ping{}));
}

}  // namespace
}  // namespace vellora::protocol

namespace vellora::protocol {
namespace {

TEST(EngineChannel, ListenersGetTheirOwnCopyOfADatabaseEvent) {
    auto ch = make_engine_channels();
    auto [ev_tx, ev_rx] = Channel<Event>::unbounded();
    ch.output.add_event_listener(ev_tx);
    auto entry = std::make_unique<core::records::UiEntry>();
    entry->id = 42;
    // The address is noted before the entry is moved into the event, so the checks below can tell
    // the original record from a copy.
    const auto* original = entry.get();
    core::records::DbEvent db = core::records::db_event::EntryCreated{std::move(entry)};
    ASSERT_TRUE(ch.engine.output.send(Message(Event(core::records::LibraryEvent(std::move(db))))).ok());

    auto m = ch.output.recv_timeout(std::chrono::seconds(1));
    ASSERT_TRUE(m.ok());
    auto copy = ev_rx.try_recv();
    ASSERT_TRUE(copy.ok());
    const auto& lib = std::get<core::records::LibraryEvent>(*copy);
    const auto& created = std::get<core::records::db_event::EntryCreated>(std::get<core::records::DbEvent>(lib));
    ASSERT_TRUE(created.entry);
    EXPECT_EQ(created.entry->id, 42u);
    // An equal id at a different address shows a deep copy; the returned message must still hold
    // the original pointer.
    EXPECT_NE(created.entry.get(), original);
    const auto& returned = std::get<core::records::LibraryEvent>(std::get<Event>(*m));
    EXPECT_EQ(std::get<core::records::db_event::EntryCreated>(std::get<core::records::DbEvent>(returned)).entry.get(),
              original);
}

}  // namespace
}  // namespace vellora::protocol
