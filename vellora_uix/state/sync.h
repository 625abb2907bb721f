// StateSync: the engine's one handle on the client-state tree. It applies
// changes on the engine thread, asks for one flush per burst of changes, and
// hands each batch of patches to the local server as one Message::Patch.
//
// While no client is connected the tree keeps changing but no patch is kept:
// nothing could send them, and the next client starts from the full state
// anyway. So the queue stays bounded however long the tray runs alone.
//
// Copies share the tree and the flags (as pages holding a copy expect); all
// of them belong to the engine thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.h"
#include "libs/codec/value.h"
#include "vellora_protocol/message.h"
#include "vellora_uix/state/client_state.h"

namespace vellora::uix::state {

class StateSync {
public:
    // Posts InternalMessage::FlushState to the engine's own first inbound
    // channel; a failed post (engine shutting down) is the poster's to drop.
    using PostFlush = std::function<void()>;

    StateSync(PostFlush post_flush, Sender<protocol::Message> outbound);

    // Applies one change; the first change while connected with no flush
    // pending posts one flush. A refused change is logged and changes nothing.
    void update(StateChange change);
    // The same for a large value that is most often what the tree already
    // holds: compared first, and applied only when it differs.
    void update_if_changed(StateChange change);
    // The queue becomes one Merge at "/" with the whole tree; same flush rule.
    void flush_all_state();
    // Empties the queue, sends nothing; the pending flag stays.
    void discard_changes();
    // Sends the queue as one Message::Patch when connected (nothing when empty).
    void flush();
    codec::Value snapshot() const;

    // Connection tracking, engine-wide. The client-event handler sets it and
    // clears the pending flag before it runs init_state.
    void set_connected(bool connected);
    bool connected() const;
    void clear_flush_pending();
    bool flush_pending() const;

    // For tests and benchmarks.
    std::size_t queued_patches() const;
    std::size_t queued_bytes() const;
    std::optional<codec::Value> get(std::string_view pointer) const;

private:
    void post_flush_if_needed();

    struct Shared;
    std::shared_ptr<Shared> s_;
};

}  // namespace vellora::uix::state
