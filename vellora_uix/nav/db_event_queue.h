// The coalescing queue of database changes: per kind of record and id it
// keeps only what matters since the last drain (a create then updates is
// one create with the last state, anything then a delete is the delete, many
// updates are one update from the first old to the last new state). The tick
// drains it in portions. Engine thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vellora_core/records/db_event.h"

namespace vellora::uix::nav {

class DbEventQueue {
public:
    // Every variant but LogFlag, which is handled at once and never queued.
    void push(core::records::DbEvent event);
    std::optional<core::records::DbEvent> pop();
    bool has_pending() const { return !pending_.empty() || !ready_.empty(); }

private:
    struct EventLog {
        std::optional<core::records::DbEvent> created;
        std::optional<core::records::DbEvent> updated;
        std::optional<core::records::DbEvent> deleted;
    };
    static void flush(EventLog& log, std::deque<core::records::DbEvent>& ready);

    std::unordered_map<std::int64_t, EventLog> logs_[4];  // entry, folder, tag, tag group
    std::deque<std::pair<std::uint8_t, std::int64_t>> pending_;
    std::deque<core::records::DbEvent> ready_;
};

}  // namespace vellora::uix::nav
