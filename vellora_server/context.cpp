#include "vellora_server/context.h"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/log.h"
#include "vellora_protocol/unreadable_request.h"
#include "vellora_server/redact.h"

namespace vellora::server {

namespace {
constexpr std::string_view kTarget = "vellora_server::context";
std::atomic<ClientId> g_next_client{1};
}  // namespace

ClientId next_client_id() { return g_next_client.fetch_add(1); }

ReplySlot& ReplySlot::operator=(ReplySlot&& o) noexcept {
    if (this != &o) {
        fire(std::nullopt);
        fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
}

void ReplySlot::fire(std::optional<protocol::Response> r) {
    if (!fn_) return;
    Fn fn = std::exchange(fn_, nullptr);
    fn(std::move(r));
}

template <class T>
struct Locked {
    mutable std::mutex mu;
    T value;
};

struct ServerContext::Members {
    protocol::EngineInput engine;  // its sends are safe from any thread
    Locked<std::map<protocol::SequenceKind, std::uint64_t>> sequences;
    Locked<std::unordered_map<std::uint64_t, ReplySlot>> pending;
    bool pending_closed = false;  // under pending.mu
    Locked<std::map<ClientId, std::shared_ptr<ClientQueue>>> clients;
    Locked<std::set<ClientId>> event_subscribers;
    Locked<std::set<ClientId>> sync_subscribers;
    Locked<std::set<ClientId>> command_subscribers;
    Locked<std::set<ClientId>> closed_clients;
};

ServerContext::ServerContext(protocol::EngineInput engine) : m_(std::make_shared<Members>()) {
    m_->engine = std::move(engine);
}

std::optional<SequenceRange> ServerContext::allocate_sequence(protocol::SequenceKind kind, std::uint64_t count) const {
    std::lock_guard l(m_->sequences.mu);
    auto& pools = m_->sequences.value;
    const std::uint64_t current = pools.count(kind) ? pools[kind] : 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The pool would wrap and hand out numbers again.
    if (count >= kMax - current) return std::nullopt;
    pools[kind] = current + count + 1;
    return SequenceRange{current, current + count};
}

void ServerContext::add_client(ClientId id, std::shared_ptr<ClientQueue> queue) const {
    log::info(kTarget, "new client connected " + std::to_string(id));
    std::shared_ptr<ClientQueue> old;
    {
        std::lock_guard l(m_->clients.mu);
        auto& slot = m_->clients.value[id];
        old = std::exchange(slot, std::move(queue));
    }
    if (old) old->close();
}

void ServerContext::remove_client(ClientId id) const {
    log::info(kTarget, "client disconnected " + std::to_string(id));
    std::shared_ptr<ClientQueue> queue;
    {
        std::lock_guard l(m_->clients.mu);
        auto it = m_->clients.value.find(id);
        if (it != m_->clients.value.end()) {
            queue = std::move(it->second);
            m_->clients.value.erase(it);
        }
    }
    if (queue) queue->close();
    {
        std::lock_guard l(m_->event_subscribers.mu);
        m_->event_subscribers.value.erase(id);
    }
    {
        std::lock_guard l(m_->command_subscribers.mu);
        m_->command_subscribers.value.erase(id);
    }
    // The engine holds one connected flag for all sync clients: only the last
    // one's leaving disconnects it, or a client that came before an older one
    // left would get no state changes at all. Sent under the lock, so that the
    // engine hears Connect and Disconnect in the order of the set's changes.
    std::lock_guard l(m_->sync_subscribers.mu);
    const bool was_sync = m_->sync_subscribers.value.erase(id) != 0;
    if (was_sync && m_->sync_subscribers.value.empty()) {
        send_event(protocol::Event(protocol::ClientEvent(protocol::client::Disconnect{})));
    }
}

void ServerContext::subscribe(ClientId id, protocol::SubscribeKind kind) const {
    switch (kind) {
        case protocol::SubscribeKind::Event: {
            std::lock_guard l(m_->event_subscribers.mu);
            m_->event_subscribers.value.insert(id);
            return;
        }
        case protocol::SubscribeKind::Command: {
            std::lock_guard l(m_->command_subscribers.mu);
            m_->command_subscribers.value.insert(id);
            return;
        }
        case protocol::SubscribeKind::Sync: {
            std::lock_guard l(m_->sync_subscribers.mu);
            m_->sync_subscribers.value.insert(id);
            send_event(protocol::Event(protocol::ClientEvent(protocol::client::Connect{})));
            return;
        }
    }
}

void ServerContext::send_command(protocol::Command command) const { m_->engine.send_command(std::move(command)); }

void ServerContext::send_event(protocol::Event event) const { m_->engine.send_event(std::move(event)); }

void ServerContext::send_request(std::uint64_t seq, protocol::Request request, ReplySlot slot) const {
    if (log::enabled(kTarget, log::Level::trace)) {
        log::trace(kTarget, "send request", {{"id", seq}, {"request", request_log_form(request)}});
    }
    ReplySlot older;
    {
        std::lock_guard l(m_->pending.mu);
        if (m_->pending_closed) {
            older = std::move(slot);
        } else {
            auto& entry = m_->pending.value[seq];
            older = std::exchange(entry, std::move(slot));
        }
    }
    older.fire(std::nullopt);  // outside the lock: the older waiter wakes with nothing
    if (!m_->engine.send_request(seq, std::move(request))) {
        // Nobody will answer: wake the waiter instead of leaving it forever.
        ReplySlot lost;
        {
            std::lock_guard l(m_->pending.mu);
            auto it = m_->pending.value.find(seq);
            if (it != m_->pending.value.end()) {
                lost = std::move(it->second);
                m_->pending.value.erase(it);
            }
        }
    }
}

void ServerContext::close_pending() const {
    std::unordered_map<std::uint64_t, ReplySlot> dropped;
    {
        std::lock_guard l(m_->pending.mu);
        m_->pending_closed = true;
        dropped.swap(m_->pending.value);
    }
}

Result<void, protocol::FrameError> ServerContext::send_to_client(ClientId id,
                                                                 const protocol::ProtocolFrame& frame) const {
    return send_to_client_then(id, frame, nullptr);
}

Result<void, protocol::FrameError> ServerContext::send_to_client_then(ClientId id, const protocol::ProtocolFrame& frame,
                                                                      std::function<void()> after) const {
    // Written before the lock: other threads' sends do not wait on this one's text.
    auto text = protocol::frame::encode(frame);
    Result<void, protocol::FrameError> out;
    {
        std::lock_guard l(m_->clients.mu);
        auto it = m_->clients.value.find(id);
        if (it != m_->clients.value.end()) {
            if (!text.ok()) {
                out = err(std::move(text).error());
            } else {
                if (log::enabled(kTarget, log::Level::trace)) {
                    log::trace(kTarget, "send to client", {{"frame", redact_json_strings(*text)}});
                }
                if (!it->second->push_then(std::move(text).value(), after)) mark_closed(id);
            }
        }
    }
    if (after) after();  // outside the lock: it may come back into the context
    return out;
}

Result<void, protocol::FrameError> ServerContext::broadcast(const protocol::ProtocolFrame& frame) const {
    Locked<std::set<ClientId>>* set = nullptr;
    if (std::holds_alternative<protocol::frame_kind::Event>(frame)) {
        set = &m_->event_subscribers;
    } else if (std::holds_alternative<protocol::frame_kind::StatePatch>(frame)) {
        set = &m_->sync_subscribers;
    } else if (std::holds_alternative<protocol::frame_kind::Command>(frame)) {
        set = &m_->command_subscribers;
    } else {
        return {};
    }
    std::lock_guard ls(set->mu);
    if (set->value.empty()) return {};
    std::lock_guard lc(m_->clients.mu);
    auto text = protocol::frame::encode(frame);
    if (!text.ok()) return err(std::move(text).error());
    for (ClientId id : set->value) {
        auto it = m_->clients.value.find(id);
        if (it == m_->clients.value.end()) continue;
        if (!it->second->push(*text)) mark_closed(id);
    }
    return {};
}

void ServerContext::mark_closed(ClientId id) const {
    std::lock_guard l(m_->closed_clients.mu);
    m_->closed_clients.value.insert(id);
}

void ServerContext::purge_closed_clients() const {
    {
        std::lock_guard l(m_->closed_clients.mu);
        if (m_->closed_clients.value.empty()) return;
    }
    std::vector<std::shared_ptr<ClientQueue>> dropped;
    {
        std::scoped_lock l(m_->event_subscribers.mu, m_->sync_subscribers.mu, m_->command_subscribers.mu,
                           m_->clients.mu, m_->closed_clients.mu);
        for (ClientId id : m_->closed_clients.value) {
            auto it = m_->clients.value.find(id);
            if (it != m_->clients.value.end()) {
                dropped.push_back(std::move(it->second));
                m_->clients.value.erase(it);
            }
            m_->event_subscribers.value.erase(id);
            m_->sync_subscribers.value.erase(id);
            m_->command_subscribers.value.erase(id);
        }
        m_->closed_clients.value.clear();
    }
    for (auto& q : dropped) q->close();
}

void ServerContext::dispatch_engine_message(protocol::Message message) const {
    namespace pm = protocol::message;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, protocol::Event>) {
                (void)broadcast(protocol::ProtocolFrame(protocol::frame_kind::Event{std::move(m)}));
                purge_closed_clients();
            } else if constexpr (std::is_same_v<M, pm::Patch>) {
                (void)broadcast(protocol::ProtocolFrame(protocol::frame_kind::StatePatch{std::move(m.patches)}));
                purge_closed_clients();
            } else if constexpr (std::is_same_v<M, pm::Response>) {
                ReplySlot slot;
                {
                    std::lock_guard l(m_->pending.mu);
                    auto it = m_->pending.value.find(m.seq);
                    if (it == m_->pending.value.end()) return;
                    slot = std::move(it->second);
                    m_->pending.value.erase(it);
                }
                slot.fire(std::move(m.response));
            }
            // Commands reach the tray through the engine output's listeners; the
            // engine's requests and internal messages are not for the clients.
        },
        static_cast<protocol::Message::variant&>(message));
}

void ServerContext::dispatch_command(RoutedCommand routed) const {
    if (routed.to == RoutedCommand::To::Clients) {
        (void)broadcast(protocol::ProtocolFrame(protocol::frame_kind::Command{std::move(routed.command)}));
        purge_closed_clients();
    } else {
        send_command(std::move(routed.command));
    }
}

void ServerContext::handle_text(ClientId id, std::string_view text, std::function<void()> done) const {
    auto frame = protocol::frame::decode(text);
    if (!frame.ok()) {
        // The frame itself may hold a password: log neither it nor the values the error repeats.
        log::error(kTarget, "invalid message", {{"error", redact_error_text(frame.error().message())}});
        // A request whose number was read is answered, so that its sender does not wait for ever.
        if (const auto seq = protocol::frame::unreadable_request_seq(text)) {
            (void)send_to_client(id, protocol::ProtocolFrame(protocol::frame_kind::Response{
                                         *seq, protocol::Response(protocol::response::Error{frame.error().message()})}));
        }
        done();
        return;
    }
    std::visit(
        [&](auto& f) {
            using F = std::decay_t<decltype(f)>;
            namespace fk = protocol::frame_kind;
            if constexpr (std::is_same_v<F, fk::Command>) {
                send_command(std::move(f.command));
                done();
            } else if constexpr (std::is_same_v<F, fk::Event>) {
                send_event(std::move(f.event));
                done();
            } else if constexpr (std::is_same_v<F, fk::Subscribe>) {
                subscribe(id, f.kind);
                done();
            } else if constexpr (std::is_same_v<F, fk::Request>) {
                const std::uint64_t seq = f.seq;
                ServerContext self = *this;
                send_request(seq, std::move(f.request),
                             ReplySlot([self, id, seq, done = std::move(done)](
                                           std::optional<protocol::Response> r) mutable {
                                 if (!r) return done();
                                 // The reading goes on in the same hand-off that queues the response.
                                 (void)self.send_to_client_then(
                                     id, protocol::ProtocolFrame(fk::Response{seq, std::move(*r)}), std::move(done));
                             }));
            } else {
                done();  // responses and state patches from a client have no effect
            }
        },
        static_cast<protocol::ProtocolFrame::variant&>(*frame));
}

std::size_t ServerContext::client_count() const {
    std::lock_guard l(m_->clients.mu);
    return m_->clients.value.size();
}

std::size_t ServerContext::pending_count() const {
    std::lock_guard l(m_->pending.mu);
    return m_->pending.value.size();
}

bool ServerContext::is_subscribed(ClientId id, protocol::SubscribeKind kind) const {
    const Locked<std::set<ClientId>>* set = kind == protocol::SubscribeKind::Event  ? &m_->event_subscribers
                                            : kind == protocol::SubscribeKind::Sync ? &m_->sync_subscribers
                                                                                    : &m_->command_subscribers;
    std::lock_guard l(set->mu);
    return set->value.count(id) != 0;
}

}  // namespace vellora::server
