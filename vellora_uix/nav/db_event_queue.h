// The coalescing queue of database changes: per kind of record and id it
// keeps only what matters since the last drain (a create then updates is
// one create with the last state, anything then a delete is the delete, many
// updates are one update from the first old to the last new state). The tick
// drains it in portions. Engine thread only.
//
// Keys come out in the order of their first push, but for a folder's merged
// update: it carries the counts of its last push, which already count the
// entries changed in between, so it comes out where that push was. Handed
// out first, the pages would count those entries a second time.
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
        std::uint32_t pushes = 0;  // its pairs still in `pending_`
    };
    static void flush(EventLog& log, std::deque<core::records::DbEvent>& ready);

    std::unordered_map<std::int64_t, EventLog> logs_[4];  // entry, folder, tag, tag group
    std::deque<std::pair<std::uint8_t, std::int64_t>> pending_;
    std::deque<core::records::DbEvent> ready_;
};

}  // namespace vellora::uix::nav
