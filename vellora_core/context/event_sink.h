// EventSink: the part of a library's context that publishes library events,
// and the cell of the last published sync state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "vellora_core/records/library_event.h"
#include "vellora_core/records/sync_state.h"

namespace vellora::core {

// Publishes one library event (Library::emit_event); false when nobody listens.
using LibraryEventSender = std::function<bool(records::LibraryEvent)>;

// The last published sync state and the monotonic time it was stored.
struct SyncStateCell {
    mutable std::shared_mutex mu;
    records::SyncState state = records::sync_state::Init{};
    std::chrono::steady_clock::time_point at{};
};

struct EventSink {
    LibraryEventSender event_sender;
    std::shared_ptr<SyncStateCell> sync_state = std::make_shared<SyncStateCell>();

    // Publishes through the event sender; false when there is none or nobody listens.
    bool emit_event(records::LibraryEvent event) const {
        if (!event_sender) return false;
        return event_sender(std::move(event));
    }
};

}  // namespace vellora::core
