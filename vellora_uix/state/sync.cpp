/*
 * Applies changes to one shared client-state tree and sends the resulting patches in batches. A
 * change made while connected posts a flush request unless one is pending; the engine later calls
 * flush, which clears the flag, takes the queued patches and sends them as one message. The flags
 * live beside the tree in Shared, so copies of StateSync act as one, with no locking.
 */
#include "vellora_uix/state/sync.h"

#include <string>

#include "base/log.h"

namespace vellora::uix::state {

namespace {
constexpr std::string_view kTarget = "vellora_uix::state::sync";
}

struct StateSync::Shared {
    PostFlush post_flush;
    Sender<protocol::Message> outbound;
    ClientState state;
    bool flush_pending = false;
    bool connected = false;
    bool in_use = false;  // a change applied from inside another is a bug
};

StateSync::StateSync(PostFlush post_flush, Sender<protocol::Message> outbound) : s_(std::make_shared<Shared>()) {
    s_->post_flush = std::move(post_flush);
    s_->outbound = std::move(outbound);
    // Nobody is connected yet: patches could never be sent.
    s_->state.set_keep_patches(false);
}

void StateSync::post_flush_if_needed() {
    if (!s_->connected || s_->flush_pending) return;
    // Set before the callback runs, so a change made inside it does not post again.
    s_->flush_pending = true;
    if (s_->post_flush) s_->post_flush();
}

void StateSync::update(StateChange change) {
    if (s_->in_use) {
        log::error(kTarget, "nested change of the client state refused", {{"path", change.path}});
        return;
    }
    s_->in_use = true;
    // Path and kind are saved for the log because change is moved from below.
    std::string path = change.path;
    const ChangeKind kind = change.kind;
    auto r = s_->state.apply(std::move(change));
    s_->in_use = false;
    if (!r.ok())
        log::error(kTarget, "state change refused",
                   {{"kind", std::string(kind_name(kind))}, {"path", path}, {"error", r.error().message()}});
    // Reached after a refused change too, so a flush may find nothing to send.
    post_flush_if_needed();
}

void StateSync::update_if_changed(StateChange change) {
    // While a change is being applied the tree is not compared; update then logs the refusal.
    if (!s_->in_use && s_->state.holds(change)) return;
    update(std::move(change));
}

void StateSync::flush_all_state() {
    s_->state.reset_to_full();
    post_flush_if_needed();
}

void StateSync::discard_changes() { s_->state.discard_patches(); }

void StateSync::flush() {
    // Returns with the pending flag still set, so a reconnect must call clear_flush_pending or no
    // new flush would be posted.
    if (!s_->connected) return;
    s_->flush_pending = false;
    auto patches = s_->state.take_patches();
    if (log::enabled(kTarget, log::Level::trace))
        log::trace(kTarget, "sync " + std::to_string(patches.size()) + " changes");
    if (patches.empty()) return;
    // A closed outbound channel means the server is gone: the batch is dropped.
    (void)s_->outbound.send(protocol::Message(protocol::message::Patch{std::move(patches)}));
}

codec::Value StateSync::snapshot() const { return s_->state.snapshot(); }

void StateSync::set_connected(bool connected) {
    s_->connected = connected;
    s_->state.set_keep_patches(connected);
}
bool StateSync::connected() const { return s_->connected; }
void StateSync::clear_flush_pending() { s_->flush_pending = false; }
bool StateSync::flush_pending() const { return s_->flush_pending; }

std::size_t StateSync::queued_patches() const { return s_->state.queued_patches(); }
std::size_t StateSync::queued_bytes() const { return s_->state.queued_bytes(); }
std::optional<codec::Value> StateSync::get(std::string_view pointer) const { return s_->state.get(pointer); }

}  // namespace vellora::uix::state
