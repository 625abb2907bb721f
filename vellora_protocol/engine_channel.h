// The two ends through which the rest of the program talks to the UI-state
// engine: `EngineInput` feeds the engine's input channel, `EngineOutput`
// reads its output channel and copies commands and events to the tray's
// listeners. `make_engine_channels` creates both channels and hands out the
// ends the engine keeps and the ends the tray and the server keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "vellora_protocol/message.h"

namespace vellora::protocol {

// The sending end of the engine's unbounded input channel. Copies feed the
// same engine. Sends never fail visibly: once the engine has gone, the message
// is dropped.
class EngineInput {
public:
    EngineInput() = default;  // feeds no engine; every message is dropped
    explicit EngineInput(Sender<Message> tx) : tx_(std::move(tx)) {}

    void send_command(Command command) const;
    void send_event(Event event) const;
    // False when the engine has gone and the request was dropped.
    bool send_request(std::uint64_t seq, Request request) const;
    void send(Message message) const;

    // True once the engine's receiving end is gone.
    bool is_closed() const { return tx_.is_closed(); }

private:
    mutable Sender<Message> tx_;
};

enum class EngineRecvError : std::uint8_t { Timeout, Disconnected };

// The receiving end of the engine's output channel with the listener lists.
// Listeners are added before the reader thread starts and never removed.
class EngineOutput {
public:
    EngineOutput() = default;  // reads no engine: always disconnected
    explicit EngineOutput(Receiver<Message> rx) : rx_(std::move(rx)) {}
    EngineOutput(EngineOutput&&) noexcept = default;
    EngineOutput& operator=(EngineOutput&&) noexcept = default;
    EngineOutput(const EngineOutput&) = delete;
    EngineOutput& operator=(const EngineOutput&) = delete;

    void add_event_listener(Sender<Event> listener) { event_listeners_.push_back(std::move(listener)); }
    void add_command_listener(Sender<Command> listener) { command_listeners_.push_back(std::move(listener)); }

    // Waits up to `timeout` for the engine's next message, copies a command or
    // an event to every listener of its kind (a gone listener is skipped and
    // kept), and returns the message whatever its kind.
    Result<Message, EngineRecvError> recv_timeout(std::chrono::nanoseconds timeout, Clock& clock = system_clock());

    bool is_closed() const { return rx_.is_closed(); }
    // Messages waiting to be received.
    std::size_t pending() const { return rx_.len(); }

private:
    Receiver<Message> rx_;
    std::vector<Sender<Event>> event_listeners_;
    std::vector<Sender<Command>> command_listeners_;
};

// What the engine keeps: the receiving end of its input channel and the
// sending end of its output channel.
struct EngineEnds {
    Receiver<Message> input;
    Sender<Message> output;
};

struct EngineChannels {
    EngineEnds engine;
    EngineInput input;
    EngineOutput output;
};

// Two new unbounded channels of `Message`.
EngineChannels make_engine_channels();

}  // namespace vellora::protocol
