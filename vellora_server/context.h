// The state every part of the local server shares: the engine's input, the
// sequence pools, the requests waiting for their response, the WebSocket
// clients with their outgoing queues and the three subscriber sets. Copies
// share the same members; each member has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "vellora_protocol/engine_channel.h"
#include "vellora_protocol/frame.h"
#include "vellora_protocol/message.h"
#include "vellora_server/server.h"

namespace vellora::server {

using ClientId = std::uint64_t;

// The process-wide client counter: 1 first, never reused.
ClientId next_client_id();

// A client's outgoing queue of text messages. Pushing never blocks; it fails
// once the queue is closed (its writer has gone).
class ClientQueue {
public:
    virtual ~ClientQueue() = default;
    virtual bool push(std::string text) = 0;
    // As push; a queue whose writer runs on another thread may also take
    // `after` (leaving it empty) to run it there once the text is queued, in
    // the same hand-off. What is left in `after` the caller runs itself.
    virtual bool push_then(std::string text, std::function<void()>& after) {
        (void)after;
        return push(std::move(text));
    }
    // No more messages: the writer ends once it has written what is queued.
    virtual void close() = 0;
};

// Where one waiting request's response goes, exactly once: the response, or
// nothing when the slot is dropped (replaced by a newer registration of the
// same number, or failed because the engine is gone).
class ReplySlot {
public:
    using Fn = std::function<void(std::optional<protocol::Response>)>;
    ReplySlot() = default;
    explicit ReplySlot(Fn fn) : fn_(std::move(fn)) {}
    ReplySlot(ReplySlot&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
    ReplySlot& operator=(ReplySlot&& o) noexcept;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot() { fire(std::nullopt); }

    void fire(std::optional<protocol::Response> r);

private:
    Fn fn_;
};

struct SequenceRange {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
};

class ServerContext {
public:
    explicit ServerContext(protocol::EngineInput engine);

    // min = the pool's next number, max = min + count; the pool goes on at
    // max + 1. None, and the pool unchanged, when the range would pass 2^64 - 1.
    std::optional<SequenceRange> allocate_sequence(protocol::SequenceKind kind, std::uint64_t count) const;

    void add_client(ClientId id, std::shared_ptr<ClientQueue> queue) const;
    void remove_client(ClientId id) const;
    void subscribe(ClientId id, protocol::SubscribeKind kind) const;

    void send_command(protocol::Command command) const;
    void send_event(protocol::Event event) const;
    // Registers the slot under `seq` (dropping an older one) and sends the
    // request. When the engine is gone the slot is dropped at once.
    void send_request(std::uint64_t seq, protocol::Request request, ReplySlot slot) const;
    // Drops every waiting slot, and every later one at once: at shutdown and
    // once the engine has ended, when no response can come any more.
    void close_pending() const;

    Result<void, protocol::FrameError> send_to_client(ClientId id, const protocol::ProtocolFrame& frame) const;
    // As send_to_client; `after` runs exactly once, after the text is queued
    // when the client is there, else at once.
    Result<void, protocol::FrameError> send_to_client_then(ClientId id, const protocol::ProtocolFrame& frame,
                                                           std::function<void()> after) const;
    Result<void, protocol::FrameError> broadcast(const protocol::ProtocolFrame& frame) const;
    void mark_closed(ClientId id) const;
    void purge_closed_clients() const;

    void dispatch_engine_message(protocol::Message message) const;
    void dispatch_command(RoutedCommand routed) const;

    // One WebSocket text message of a client; `done` runs once it is handled,
    // which for a request is after its response was queued or its slot dropped.
    void handle_text(ClientId id, std::string_view text, std::function<void()> done) const;

    // For tests and the trace of a run: sizes of the member tables.
    std::size_t client_count() const;
    std::size_t pending_count() const;
    bool is_subscribed(ClientId id, protocol::SubscribeKind kind) const;

    struct Members;

private:
    std::shared_ptr<Members> m_;
};

}  // namespace vellora::server
