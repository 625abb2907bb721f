// The entry-state processor of one open library: a de-duplicating queue of
// entry ids, a dispatcher thread that hands them one at a time to a small
// elastic pool, the chain of steps each entry runs through, retries with
// growing delays, and the block part of the library's sync state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "vellora_core/context/services.h"
#include "vellora_core/entry_state/steps.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::entry_state {

struct Item {
    std::uint64_t id = 0;
    std::uint64_t retry_times = 0;
    // "Item { id: 42, retry_times: 0 }"
    std::string text() const;
};

struct ProcessorOptions {
    std::vector<NamedStep> steps = default_steps();
    // Runs the job after the delay; the task runner's shared timer when empty.
    std::function<void(std::chrono::nanoseconds, task::Job)> run_after;
    // The dispatcher's longest sleep without a wake.
    std::chrono::milliseconds idle_wait = std::chrono::seconds(600);
    // The pool's size; max(2, min(cores, 5)) when none.
    std::optional<std::size_t> max_threads;
    // How long shutdown waits for the dispatcher and the jobs it handed out.
    std::chrono::milliseconds stop_wait = std::chrono::seconds(60);
};

class Processor final : public EntryStateProcessor {
public:
    explicit Processor(ProcessorOptions options = {});
    ~Processor() override;

    records::BlockSyncState block_sync_state() const override;
    void recompute_block_sync_state() override;
    void enqueue(std::int64_t entry_id, bool content_changed = false) override;
    void start(const Context& ctx) override;
    // Queues the stop and waits (up to `stop_wait`) until the dispatcher has
    // ended and every job it handed out has finished and let go of its context.
    void shutdown() override;
    void set_started() override;
    bool started() const override;
    Result<bool, Error> fetch_file_thumbnail(const Context& ctx, const db::Entry& entry) override;

    // Used by the retry timer: back into the queue, no duplicate check.
    void requeue(Item item);
    // Whether the dispatcher thread has ended, waiting up to `timeout`.
    bool wait_stopped(std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

// Runs one item through the chain (the processor's job body).
Result<void, Error> process_item(Context& ctx, const Item& item, const std::vector<NamedStep>& steps);

// The library's providers get `make_entry_state_processor`.
void install(library::Providers& providers);

}  // namespace vellora::core::entry_state
