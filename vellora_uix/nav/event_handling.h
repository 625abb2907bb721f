// What the engine does with the library's events and on its tick: each
// library event is forwarded to the client first and then applied (login,
// connection and sync state, fetch progress, the database change queue, the
// library status, update prompts, the switch back when the library folder
// is gone); the tick hands queued database changes to their handler in
// portions of 100 and starts the counts reload; idle work collects routes
// and entry records no page uses any more. Engine thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vellora_uix/engine/services.h"
#include "vellora_uix/nav/db_event_queue.h"
#include "vellora_uix/nav/navigation.h"

namespace vellora::core::task {
class Timer;
}

namespace vellora::uix::nav {

inline constexpr std::size_t kEventsPerTick = 100;
inline constexpr auto kGcInterval = std::chrono::seconds(2);
inline constexpr auto kFetchRecordKept = std::chrono::seconds(1);
// The last record of an ended action stays this long for the client to show.
inline constexpr auto kActionRecordKept = std::chrono::seconds(5);

// {"done":..,"file_id":"<id>","total":..}
codec::Value fetching_value(std::int64_t id, std::uint64_t total, std::uint64_t done);
// Remove "/fetching/~n<id>" one second from now, through the engine's channel.
void remove_fetching_later(const EngineSenders& senders, std::int64_t id);
// Remove "/actions/~i<id>" kActionRecordKept from now, on `timer` (the
// process-wide one when null).
void remove_action_record_later(const EngineSenders& senders, std::uint64_t action_id,
                                core::task::Timer* timer = nullptr);

class LibraryEventHandling final : public EventHandling {
public:
    // `account` signs out on Exit when one is installed.
    LibraryEventHandling(std::shared_ptr<RouterNavigation> navigation, std::shared_ptr<Account> account = nullptr);

    void library_event(PageContext& ctx, core::records::LibraryEvent event) override;
    void tick(PageContext& ctx) override;
    void collect_garbage(PageContext& ctx, std::vector<internal::GcBatch>& queue) override;

    void handle_db_event(PageContext& ctx, core::records::DbEvent event);
    const DbEventQueue& queue() const { return queue_; }

private:
    void entry_deleted(PageContext& ctx, std::int64_t id);
    void folder_deleted(PageContext& ctx, std::int64_t id);
    void update_entry(PageContext& ctx, std::int64_t id);
    void update_folder_state(PageContext& ctx, std::int64_t id);
    void request_counts(PageContext& ctx);
    void write_sidebar(PageContext& ctx);
    // Empties the queue when it holds changes of another library opening.
    void keep_queue_for(const PageContext& ctx);

    std::shared_ptr<RouterNavigation> navigation_;
    std::shared_ptr<Account> account_;
    DbEventQueue queue_;
    std::uint64_t queued_for_ = 0;  // the library opening (generation) the queue holds changes of
    std::optional<std::chrono::steady_clock::time_point> last_gc_;
    // Within a tick "/sidebar" is written once, after the whole batch.
    bool in_batch_ = false;
    bool sidebar_pending_ = false;
};

}  // namespace vellora::uix::nav
