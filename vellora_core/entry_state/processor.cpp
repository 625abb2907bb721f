#include "vellora_core/entry_state/processor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/timer.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core::entry_state {

namespace {
constexpr std::string_view kProcessorTarget = "vellora_core::entry_state::processor";
constexpr std::uint64_t kStopKey = std::numeric_limits<std::uint64_t>::max();
constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                 std::chrono::seconds(60)};
}  // namespace

struct Processor::State {
    ProcessorOptions opts;

    mutable std::mutex state_mu;
    records::BlockSyncState state = records::block_sync::Finished{};

    std::atomic<bool> ready{false};

    std::mutex progress_mu;
    std::unordered_set<std::uint64_t> in_progress;
    // Ids whose content changed while their job ran (on the old content):
    // each runs once more when its job ends.
    std::unordered_set<std::uint64_t> again;

    // Insertion-ordered map: `order` keeps the items, `index` their positions.
    std::mutex queue_mu;
    std::condition_variable wake;
    std::vector<Item> order;
    std::unordered_map<std::uint64_t, std::size_t> index;

    // The context the processor publishes through, while it runs.
    std::mutex ctx_mu;
    std::optional<Context> ctx;

    mutable std::mutex stop_mu;
    mutable std::condition_variable stop_cv;
    bool launched = false;  // a dispatcher thread was started
    bool stopped = false;
    // Jobs handed to the pool that have not yet let go of their context.
    std::size_t outstanding = 0;

    void job_handed_out() {
        std::lock_guard lock(stop_mu);
        ++outstanding;
    }
    void job_done() {
        {
            std::lock_guard lock(stop_mu);
            --outstanding;
        }
        stop_cv.notify_all();
    }
    // Under stop_mu.
    bool quiet() const { return (!launched || stopped) && outstanding == 0; }

    // Counts jobs a pool worker has taken, so a dispatcher held back by a full
    // pool goes on the moment the pool's queue has room again.
    std::mutex taken_mu;
    std::condition_variable taken_cv;
    std::uint64_t taken = 0;

    void note_taken() {
        {
            std::lock_guard lock(taken_mu);
            ++taken;
        }
        taken_cv.notify_one();
    }

    // Under queue_mu. A new key goes to the end; a known one keeps its place.
    void put(std::uint64_t key, Item item) {
        auto it = index.find(key);
        if (it != index.end()) {
            order[it->second] = item;
            return;
        }
        index.emplace(key, order.size());
        order.push_back(item);
    }
    // Under queue_mu: position 0 out, the last item moved into its place.
    std::pair<std::uint64_t, Item> take_first() {
        Item first = order.front();
        const std::uint64_t key = key_of(first);
        index.erase(key);
        if (order.size() > 1) {
            order.front() = order.back();
            index[key_of(order.front())] = 0;
        }
        order.pop_back();
        return {key, first};
    }
    // The stop item is the only one whose id is 0 under the all-ones key.
    std::uint64_t key_of(const Item& item) const { return item.id == 0 ? kStopKey : item.id; }

    std::size_t counts() {
        std::size_t n = 0;
        {
            std::lock_guard lock(progress_mu);
            n += in_progress.size();
        }
        {
            std::lock_guard lock(queue_mu);
            n += order.size();
        }
        return n;
    }

    void publish(Context* through) {
        if (through) {
            through->update_sync_state();
            return;
        }
        std::optional<Context> c;
        {
            std::lock_guard lock(ctx_mu);
            c = ctx;
        }
        if (c) c->update_sync_state();
    }

    void update_block_state(Context* through) {
        const std::size_t n = counts();
        {
            std::lock_guard lock(state_mu);
            if (n == 0) {
                state = records::block_sync::Finished{};
            } else {
                state = records::block_sync::Syncing{n};
            }
        }
        publish(through);
    }

    // The block state a failed job leads to; false when the error maps to none.
    bool handle_error(Context& c, std::uint64_t id, const Error& e) {
        std::optional<records::BlockSyncState> next;
        if (e.kind() == ErrorKind::HttpApi) {
            const HttpApiError* h = e.http_api();
            const ApiError* api = h ? h->api() : nullptr;
            const bool not_found = is_cloud_not_found(e);
            if (api && api->code == 409 && api->kind == "exceeds_space_limit") {
                next = records::block_sync::NotEnoughRemoteSpace{};
            } else if (not_found) {
                auto entry = api::fetch_entry(c, static_cast<std::int64_t>(id));
                std::string message = "云端文件不存在";
                if (entry.ok() && *entry) message += "：" + (*entry)->name;
                next = records::block_sync::RemoteSyncFailed{message};
            } else {
                next = records::block_sync::RemoteSyncFailed{"服务器错误"};
            }
        } else if (e.kind() == ErrorKind::NotEnoughDiskSpace) {
            next = records::block_sync::NotEnoughDiskSpace{};
        } else if (e.kind() == ErrorKind::NotEnoughRemoteSpace) {
            next = records::block_sync::NotEnoughRemoteSpace{};
        }
        if (!next) return false;
        {
            std::lock_guard lock(state_mu);
            state = *next;
        }
        publish(&c);
        return true;
    }

    // A job's id asked for while it ran: queued anew unless it is queued already.
    void queue_again(std::uint64_t id) {
        {
            std::lock_guard lock(queue_mu);
            if (!index.count(id)) put(id, Item{id, 0});
        }
        if (ready.load()) wake.notify_one();
    }

    void requeue(Item item) {
        {
            std::lock_guard lock(queue_mu);
            put(key_of(item), item);
        }
        if (ready.load()) wake.notify_one();
    }

    void retry(const std::shared_ptr<State>& self, Item item) {
        item.retry_times += 1;
        if (item.retry_times >= 4) return;
        auto job = task::Job([weak = std::weak_ptr<State>(self), item] {
            if (auto s = weak.lock()) s->requeue(item);
        });
        const auto delay = kRetryDelays[item.retry_times - 1];
        if (opts.run_after) {
            opts.run_after(delay, std::move(job));
        } else {
            task::timer::run_after_job(delay, std::move(job));
        }
    }

    // The context goes first: a shutdown that sees the stop holds nothing of ours.
    void mark_stopped() {
        std::optional<Context> last;
        {
            std::lock_guard lock(ctx_mu);
            last = std::move(ctx);
            ctx.reset();
        }
        last.reset();
        {
            std::lock_guard lock(stop_mu);
            stopped = true;
        }
        stop_cv.notify_all();
    }
};

namespace {

using State = Processor::State;

// One job of the pool: the chain for one item, its failure logged and retried.
void processor_job(const std::shared_ptr<State>& st, Context&& ctx_in, Item item) {
    Context ctx = std::move(ctx_in);
    st->note_taken();
    Result<void, Error> r = Result<void, Error>();
    try {
        r = process_item(ctx, item, st->opts.steps);
    } catch (const std::exception& e) {
        r = err(Error::with_text(ErrorKind::UserError, std::string("panicked: ") + e.what()));
    } catch (...) {
        r = err(Error::with_text(ErrorKind::UserError, "panicked"));
    }
    bool run_again = false;
    {
        std::lock_guard lock(st->progress_mu);
        st->in_progress.erase(item.id);
        run_again = st->again.erase(item.id) > 0;
    }
    if (run_again) st->queue_again(item.id);
    if (!r.ok()) {
        log::error(kProcessorTarget,
                   "Failed to process item " + item.text() + ", reason: " + r.error().log_debug());
        st->retry(st, item);
    }
    // Every finished job refreshes the counts unless its error set a state of its own.
    if (r.ok() || !st->handle_error(ctx, item.id, r.error())) st->update_block_state(&ctx);
}

// The dispatcher. It lets go of its context and the pool before it reports
// the stop, so that nothing of the library is held once shutdown returns.
void processor_run(std::shared_ptr<State> st, std::optional<Context> ctx_slot,
                   std::optional<task::DynamicThreadPool> pool_slot) {
    struct Release {
        std::shared_ptr<State>& st;
        std::optional<Context>& ctx;
        std::optional<task::DynamicThreadPool>& pool;
        ~Release() {
            ctx.reset();
            pool.reset();
            st->mark_stopped();
        }
    } release{st, ctx_slot, pool_slot};
    const Context& ctx = *ctx_slot;
    task::DynamicThreadPool& pool = *pool_slot;
    const auto monitor = pool.monitor();
    while (true) {
        std::optional<std::pair<std::uint64_t, Item>> next;
        {
            std::unique_lock lock(st->queue_mu);
            if (st->order.empty()) {
                st->wake.wait_for(lock, st->opts.idle_wait);
                continue;
            }
            next = st->take_first();
        }
        if (next->first == kStopKey) {
            log::info(kProcessorTarget, "Stop running entry state processor");
            break;
        }
        const Item item = next->second;
        {
            std::lock_guard lock(st->progress_mu);
            st->in_progress.insert(item.id);
        }
        // The queue stays here, not in the pool. The test is made again every
        // 100 ms, and at once when a worker takes the job that waits.
        {
            std::unique_lock lock(st->taken_mu);
            while (true) {
                const std::uint64_t seen = st->taken;
                if (!(monitor.queued_jobs() > 0 && monitor.live_workers() >= monitor.max_workers())) break;
                st->taken_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return st->taken != seen; });
            }
        }
        // Counted before it is queued; the job's context goes before the count does.
        st->job_handed_out();
        try {
            pool.execute([st, job_ctx = std::optional<Context>(ctx), item]() mutable {
                try {
                    processor_job(st, std::move(*job_ctx), item);
                } catch (...) {
                    job_ctx.reset();
                    st->job_done();
                    throw;
                }
                job_ctx.reset();
                st->job_done();
            });
        } catch (...) {
            st->job_done();
            throw;
        }
    }
}

}  // namespace

std::string Item::text() const {
    return "Item { id: " + std::to_string(id) + ", retry_times: " + std::to_string(retry_times) + " }";
}

Result<void, Error> process_item(Context& ctx, const Item& item, const std::vector<NamedStep>& steps) {
    log::Span span("process_item");
    if (item.retry_times > 3) return {};
    log::debug(kProcessorTarget, "Start processing item: " + item.text());
    log::Span inner("do_process_item");
    VL_TRY_ASSIGN(std::optional<db::Entry> fetched, api::fetch_entry(ctx, static_cast<std::int64_t>(item.id)));
    if (!fetched || fetched->kind == db::EntryKind::Folder) return {};
    db::Entry entry = std::move(*fetched);
    for (const auto& step : steps) {
        StepResult r = step.run(ctx, entry);
        if (r.kind == StepResult::Kind::Failed)
            return err(r.error ? *r.error : Error::with_text(ErrorKind::UserError, step.name + " failed"));
        if (r.kind == StepResult::Kind::Updated && r.entry) entry = std::move(*r.entry);
    }
    return {};
}

Processor::Processor(ProcessorOptions options) : st_(std::make_shared<State>()) { st_->opts = std::move(options); }

Processor::~Processor() = default;

records::BlockSyncState Processor::block_sync_state() const {
    std::lock_guard lock(st_->state_mu);
    return st_->state;
}

void Processor::recompute_block_sync_state() { st_->update_block_state(nullptr); }

void Processor::enqueue(std::int64_t entry_id, bool content_changed) {
    if (entry_id <= 0) return;
    const auto id = static_cast<std::uint64_t>(entry_id);
    {
        std::lock_guard lock(st_->progress_mu);
        if (st_->in_progress.count(id)) {
            if (content_changed) st_->again.insert(id);
            return;
        }
    }
    {
        std::lock_guard lock(st_->queue_mu);
        if (st_->index.count(id)) return;
    }
    {
        std::lock_guard lock(st_->queue_mu);
        st_->put(id, Item{id, 0});
    }
    st_->update_block_state(nullptr);
    if (st_->ready.load()) st_->wake.notify_one();
}

void Processor::requeue(Item item) { st_->requeue(item); }

void Processor::start(const Context& ctx) {
    log::info(kProcessorTarget, "Starting entry state processor ...");
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t max_threads = st_->opts.max_threads.value_or(std::max<std::size_t>(2, std::min<std::size_t>(cores, 5)));
    {
        std::lock_guard lock(st_->ctx_mu);
        st_->ctx = ctx;
    }
    try {
        task::DynamicThreadPool pool = task::dynamic_thread_pool::Builder()
                                           .name("entry-state-processor")
                                           .max_threads(max_threads)
                                           .keep_alive(std::chrono::seconds(1))
                                           .min_threads(1)
                                           .build();
        {
            std::lock_guard lock(st_->stop_mu);
            st_->launched = true;
        }
        std::thread t([st = st_, ctx = std::optional<Context>(ctx), pool = std::optional<task::DynamicThreadPool>(pool)]() mutable {
            try {
                processor_run(st, std::move(ctx), std::move(pool));
            } catch (const std::exception& e) {
                log::error(kProcessorTarget, std::string("Entry state processor panicked: ") + e.what());
            }
        });
        t.detach();
    } catch (const std::exception& e) {
        // The library goes on without processing.
        log::error(kProcessorTarget, "Failed to start entry state processor", {{"error", e.what()}});
        st_->mark_stopped();
    }
}

void Processor::shutdown() {
    {
        std::lock_guard lock(st_->queue_mu);
        st_->put(kStopKey, Item{0, 0});
    }
    st_->wake.notify_one();
    // The jobs use the library's databases, stores and folder: the library is
    // not torn down under them.
    std::unique_lock lock(st_->stop_mu);
    if (!st_->stop_cv.wait_for(lock, st_->opts.stop_wait, [&] { return st_->quiet(); })) {
        log::warn(kProcessorTarget, "Entry state processor still busy at shutdown",
                  {{"jobs", std::to_string(st_->outstanding)}});
    }
}

void Processor::set_started() {
    st_->ready.exchange(true);
    st_->wake.notify_one();
}

bool Processor::started() const { return st_->ready.load(); }

bool Processor::wait_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(st_->stop_mu);
    return st_->stop_cv.wait_for(lock, timeout, [&] { return st_->stopped; });
}

Result<bool, Error> Processor::fetch_file_thumbnail(const Context& ctx, const db::Entry& entry) {
    Context c = ctx;
    StepResult r = entry_state::fetch_file_thumbnail(c, c, entry);
    if (r.kind == StepResult::Kind::Failed) return err(*r.error);
    return r.kind == StepResult::Kind::Updated && r.entry && r.entry->status.contains(db::EntryFlags::LOCAL_THUMB);
}

void install(library::Providers& providers) {
    providers.make_entry_state_processor = [] { return std::make_shared<Processor>(); };
}

}  // namespace vellora::core::entry_state
