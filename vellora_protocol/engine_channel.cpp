/*
 * Wraps commands, events and requests into one `Message` type on the way to the engine, and on the
 * way back copies commands and events to listeners before the reader gets the message itself.
 */
#include "vellora_protocol/engine_channel.h"

#include <limits>
#include <type_traits>
#include <variant>

namespace vellora::protocol {

void EngineInput::send(Message message) const {
    (void)tx_.send(std::move(message));  // unbounded: fails only once the engine is gone
}

void EngineInput::send_command(Command command) const { send(Message(std::move(command))); }

void EngineInput::send_event(Event event) const { send(Message(std::move(event))); }

bool EngineInput::send_request(std::uint64_t seq, Request request) const {
    return tx_.send(Message(message::Request{seq, std::move(request)})).ok();
}

namespace {

// Pairs with the `copy_of` for `Event`, which is move-only, so that `relay` can copy either kind
// with one call.
Command copy_of(const Command& c) { return c; }

template <class T>
void relay(std::vector<Sender<T>>& listeners, const T& value) {
    for (auto& l : listeners) (void)l.send(copy_of(value));  // a gone listener stays in the list
}

}  // namespace

Result<Message, EngineRecvError> EngineOutput::recv_timeout(std::chrono::nanoseconds timeout, Clock& clock) {
    using std::chrono::steady_clock;
    // Read once, so the overflow test and the deadline below rest on the same instant.
    const auto now = clock.steady_now();
    // A deadline past the clock's range means no deadline at all.
    const bool overflows = timeout > std::chrono::nanoseconds(steady_clock::time_point::max() - now);
    auto r = overflows ? rx_.recv()
                       : rx_.recv_deadline(now + std::chrono::duration_cast<steady_clock::duration>(timeout), clock);
    if (!r.ok()) {
        // Every error kind other than a timeout counts as a disconnected engine.
        return err(r.error().kind == RecvErrorKind::timeout ? EngineRecvError::Timeout : EngineRecvError::Disconnected);
    }
    Message m = std::move(r).value();
    // Listeners are served from `m` before it is returned; requests, responses and patches match
    // neither branch and are not relayed.
    if (const auto* c = std::get_if<Command>(&m)) {
        relay(command_listeners_, *c);
    } else if (const auto* e = std::get_if<Event>(&m)) {
        relay(event_listeners_, *e);
    }
    return m;
}

EngineChannels make_engine_channels() {
    auto [in_tx, in_rx] = Channel<Message>::unbounded();
    auto [out_tx, out_rx] = Channel<Message>::unbounded();
    // The ends cross over: the engine receives from the input channel and sends into the output
    // channel.
    return EngineChannels{EngineEnds{std::move(in_rx), std::move(out_tx)}, EngineInput(std::move(in_tx)),
                          EngineOutput(std::move(out_rx))};
}

}  // namespace vellora::protocol
