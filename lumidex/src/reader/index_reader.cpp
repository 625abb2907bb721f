/*
 * Builds searchers over the index's current segments, warms them and publishes them through an
 * atomic pointer. A reload opens the segments under the meta lock, tracks the new generation, runs
 * the warmers and then stores the searcher; an error on the way leaves the published one in place.
 * A background thread tells the warmers to clean up once a warmed generation has been dropped.
 * Generations and warmers are listed through weak pointers, so the lists keep neither alive.
 */
#include "lumidex/src/reader/index_reader.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/thread_guard.h"

namespace lumidex {
using vellora::err;
using K = LumidexError::Kind;

// The returned pointer keeps the entry alive: once its last holder drops it, list() leaves the
// generation out. Expired entries are erased here, so they do not pile up over repeated reloads.
std::shared_ptr<const SearcherGeneration> SearcherGenerationInventory::track(SearcherGeneration g) {
    auto p = std::make_shared<const SearcherGeneration>(std::move(g));
    std::lock_guard l(mu_);
    items_.erase(std::remove_if(items_.begin(), items_.end(), [](const auto& w) { return w.expired(); }), items_.end());
    items_.push_back(p);
    return p;
}

std::vector<std::shared_ptr<const SearcherGeneration>> SearcherGenerationInventory::list() const {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<const SearcherGeneration>> out;
    for (const auto& w : items_) {
        if (auto p = w.lock()) out.push_back(std::move(p));
    }
    return out;
}

// ---- warming ----

struct WarmingStop {
    // Kept apart from Inner so that the clean-up thread can wait on it without owning Inner, and
    // can still read the flag after Inner is gone.
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};

struct WarmingState::Inner {
    mutable std::mutex mu;
    size_t num_warming_threads = 1;
    std::vector<std::weak_ptr<Warmer>> warmers;
    std::thread gc_thread;
    std::shared_ptr<WarmingStop> stop = std::make_shared<WarmingStop>();
    std::set<uint64_t> warmed_generation_ids;
    std::shared_ptr<SearcherGenerationInventory> inventory;

    std::vector<std::shared_ptr<Warmer>> prune_warmers() {
        std::vector<std::shared_ptr<Warmer>> live;
        std::vector<std::weak_ptr<Warmer>> kept;
        for (auto& w : warmers) {
            if (auto p = w.lock()) {
                live.push_back(std::move(p));
                kept.push_back(w);
            }
        }
        warmers = std::move(kept);
        return live;
    }
    bool gc_maybe() {
        auto live = inventory->list();
        std::set<uint64_t> ids;
        for (const auto& g : live) ids.insert(g->generation_id);
        // Collects when some warmed id is no longer live: warmed {3, 4} against live {4, 5}
        // collects and leaves {4, 5}, while live {3, 4, 5} returns false. The ids are replaced
        // after the calls, so a warmer that throws leaves them for the next pass to retry.
        if (std::includes(ids.begin(), ids.end(), warmed_generation_ids.begin(), warmed_generation_ids.end())) return false;
        for (auto& w : prune_warmers()) w->garbage_collect(live);
        warmed_generation_ids = std::move(ids);
        return true;
    }
    ~Inner() {
        {
            std::lock_guard l(stop->mu);
            stop->stop = true;
        }
        stop->cv.notify_all();
        if (gc_thread.joinable()) {
            // The clean-up thread holds a strong pointer during a pass and may turn out to be the
            // last owner, running this destructor itself. A thread cannot join itself, so it is
            // detached and leaves its loop when it next tests the stop flag.
            if (gc_thread.get_id() == std::this_thread::get_id()) {
                gc_thread.detach();
            } else {
                gc_thread.join();
            }
        }
    }
};

LumidexResult<WarmingState> WarmingState::create(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                                 std::shared_ptr<SearcherGenerationInventory> inventory) {
    WarmingState s;
    s.inner_ = std::make_shared<Inner>();
    s.inner_->num_warming_threads = num_warming_threads;
    s.inner_->warmers = std::move(warmers);
    s.inner_->inventory = std::move(inventory);
    return s;
}

bool WarmingState::gc_thread_started() const {
    std::lock_guard l(inner_->mu);
    return inner_->gc_thread.joinable();
}

void WarmingState::gc_loop(std::weak_ptr<Inner> weak, std::shared_ptr<WarmingStop> stop) {
    for (;;) {
        {
            std::unique_lock l(stop->mu);
            if (stop->cv.wait_for(l, std::chrono::seconds(1), [&] { return stop->stop; })) return;
        }
        auto inner = weak.lock();
        if (!inner) return;
        // An exception from a warmer is logged here; otherwise it would leave the loop and end the
        // clean-up.
        try {
            std::lock_guard l(inner->mu);
            inner->gc_maybe();
        } catch (const std::exception& e) {
            vellora::log::error("lumidex::reader::warming", std::string("Panic in Warmer GC Any { .. }: ") + e.what());
        } catch (...) {
            vellora::log::error("lumidex::reader::warming", "Panic in Warmer GC Any { .. }");
        }
    }
}

LumidexResult<void> WarmingState::warm_new_searcher_generation(const Searcher& searcher) const {
    // Held until the warmers have finished, so the clean-up does not run alongside them. The mutex
    // is not recursive: a warmer that reloads this reader from within warm would block on it.
    std::lock_guard l(inner_->mu);
    auto live = inner_->prune_warmers();
    if (live.empty()) return {};
    if (!inner_->gc_thread.joinable()) {
        try {
            inner_->gc_thread = vellora::thread::spawn(
                "lumidex-warm-gc", [weak = std::weak_ptr<Inner>(inner_), stop = inner_->stop] { gc_loop(weak, stop); });
        } catch (const std::system_error&) {
            return err(LumidexError::of(K::SystemError, "Failed to spawn warmer GC thread"));
        }
    }
    // Recorded before warming, so that a generation whose warm-up failed still triggers a clean-up
    // once it is gone.
    inner_->warmed_generation_ids.insert(searcher.generation().generation_id);
    // Caps the threads at one per warmer: 4 threads and 2 warmers give 2, while 0 or 1 stays on
    // the single-thread executor.
    const size_t n = std::min(inner_->num_warming_threads, live.size());
    Executor executor = Executor::single_thread();
    if (n > 1) {
        auto pool = Executor::multi_thread(n, "lumidex-warm-");
        if (!pool.ok()) return err(LumidexError::of(K::SystemError, pool.error().to_string()));
        executor = std::move(pool).value();
    }
    std::function<LumidexResult<int>(const std::shared_ptr<Warmer>&)> run = [&searcher](const std::shared_ptr<Warmer>& w) -> LumidexResult<int> {
        VL_TRY(w->warm(searcher));
        return 0;
    };
    auto ran = executor.map<int, std::shared_ptr<Warmer>>(run, live);
    if (!ran.ok()) return err(std::move(ran).error());
    return {};
}

// ---- the reader ----

LumidexResult<Searcher> IndexReader::Inner::create_searcher() {
    std::vector<SegmentReader> readers;
    {
        // Held until every segment is open, so that no garbage collection
        // removes their files in between.
        auto lock = index.directory().acquire_lock(META_LOCK());
        if (!lock.ok()) return err(LumidexError::lock_failure(std::move(lock).error(), std::nullopt));
        VL_TRY_ASSIGN(auto metas, index.searchable_segment_metas());
        for (const auto& m : metas) {
            VL_TRY_ASSIGN(auto r, SegmentReader::open(index.segment(m)));
            readers.push_back(std::move(r));
        }
    }
    const uint64_t generation_id = generation_counter.fetch_add(1);
    // Reads the segment readers before the next call moves them away. Tracking also has to precede
    // warming: the clean-up compares warmed ids with tracked ones, and an untracked id would count
    // as gone.
    auto tracked = inventory->track(SearcherGeneration::from_segment_readers(readers, generation_id));
    VL_TRY_ASSIGN(auto searcher, Searcher::create(index.schema(), index, std::move(readers), std::move(tracked),
                                                  doc_store_cache_num_blocks));
    VL_TRY(warming_state.warm_new_searcher_generation(searcher));
    return searcher;
}

LumidexResult<void> IndexReader::Inner::reload() {
    VL_TRY_ASSIGN(auto s, create_searcher());
    searcher.store(std::make_shared<const Searcher>(std::move(s)));
    return {};
}

// Copies the published searcher. The pointer is not tested for null because try_into stores one
// before it builds a reader.
Searcher IndexReader::searcher() const { return *inner_->searcher.load(); }
LumidexResult<void> IndexReader::reload() const { return inner_->reload(); }
std::vector<std::shared_ptr<const SearcherGeneration>> IndexReader::live_generations() const {
    return inner_->inventory->list();
}

LumidexResult<IndexReader> IndexReaderBuilder::try_into() const {
    auto inventory = std::make_shared<SearcherGenerationInventory>();
    VL_TRY_ASSIGN(auto warming, WarmingState::create(num_warming_threads_, warmers_, inventory));
    auto inner = std::make_shared<IndexReader::Inner>(index_, std::move(warming));
    inner->doc_store_cache_num_blocks = doc_store_cache_num_blocks_;
    inner->inventory = std::move(inventory);
    VL_TRY_ASSIGN(auto first, inner->create_searcher());
    inner->searcher.store(std::make_shared<const Searcher>(std::move(first)));
    IndexReader reader(inner);
    if (reload_policy_ == ReloadPolicy::OnCommit) {
        // Watching starts after the first searcher is stored. The callback owns Inner, not the
        // reader, and has no caller to report to, so a failed reload is logged and the old
        // searcher stays in use.
        VL_TRY_ASSIGN(auto handle, index_.directory().watch([inner] {
            auto r = inner->reload();
            if (!r.ok()) {
                vellora::log::error("lumidex::reader",
                                    "Error while loading searcher after commit was detected. " + r.error().debug());
            }
        }));
        reader.watch_handle_ = std::move(handle);
    }
    return reader;
}

IndexReaderBuilder reader_builder(const Index& index) { return IndexReaderBuilder(index); }

}  // namespace lumidex
