// The reader of an index owns the current searcher and swaps in a fresh one
// after commits: when asked (manual policy) or when meta.json changes
// (on-commit policy). Searchers handed out stay valid after a reload. Warmers,
// when there are any, prepare each new searcher before it is published.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lumidex/src/index/index.h"
#include "lumidex/src/searcher/searcher.h"

namespace lumidex {

enum class ReloadPolicy { Manual = 0, OnCommit = 1 };

// Every searcher generation still held by some searcher.
class SearcherGenerationInventory {
public:
    std::shared_ptr<const SearcherGeneration> track(SearcherGeneration g);
    std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

private:
    mutable std::mutex mu_;
    mutable std::vector<std::weak_ptr<const SearcherGeneration>> items_;
};

class Warmer {
public:
    virtual ~Warmer() = default;
    virtual LumidexResult<void> warm(const Searcher& searcher) = 0;
    virtual void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class WarmingState {
public:
    // `new`; cannot fail.
    static LumidexResult<WarmingState> create(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                              std::shared_ptr<SearcherGenerationInventory> inventory);
    LumidexResult<void> warm_new_searcher_generation(const Searcher& searcher) const;
    // Whether a clean-up thread was started (only once there were warmers).
    bool gc_thread_started() const;

private:
    struct Inner;
    static void gc_loop(std::weak_ptr<Inner> weak, std::shared_ptr<struct WarmingStop> stop);
    std::shared_ptr<Inner> inner_;
};

class IndexReader;

class IndexReaderBuilder {
public:
    explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}
    IndexReaderBuilder& reload_policy(ReloadPolicy p) {
        reload_policy_ = p;
        return *this;
    }
    IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> w) {
        warmers_ = std::move(w);
        return *this;
    }
    IndexReaderBuilder& num_warming_threads(size_t n) {
        num_warming_threads_ = n;
        return *this;
    }
    IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
        doc_store_cache_num_blocks_ = n;
        return *this;
    }
    LumidexResult<IndexReader> try_into() const;

private:
    Index index_;
    std::vector<std::weak_ptr<Warmer>> warmers_;
    size_t num_warming_threads_ = 1;
    size_t doc_store_cache_num_blocks_ = 100;
    ReloadPolicy reload_policy_ = ReloadPolicy::OnCommit;
};

class IndexReader {
public:
    // The current searcher; never blocks on a reload.
    Searcher searcher() const;
    // On failure the current searcher stays.
    LumidexResult<void> reload() const;
    std::vector<std::shared_ptr<const SearcherGeneration>> live_generations() const;

private:
    friend class IndexReaderBuilder;
    struct Inner {
        Index index;
        size_t doc_store_cache_num_blocks = 100;
        WarmingState warming_state;
        std::atomic<uint64_t> generation_counter{0};
        std::shared_ptr<SearcherGenerationInventory> inventory;
        std::atomic<std::shared_ptr<const Searcher>> searcher;
        Inner(Index i, WarmingState w) : index(std::move(i)), warming_state(std::move(w)) {}
        LumidexResult<Searcher> create_searcher();
        LumidexResult<void> reload();
    };
    explicit IndexReader(std::shared_ptr<Inner> i) : inner_(std::move(i)) {}
    std::shared_ptr<Inner> inner_;
    std::optional<WatchHandle> watch_handle_;
};

// `Index::reader_builder`: manual or on-commit reloads, no warmers, one
// warming thread, 100 cached store blocks per segment.
IndexReaderBuilder reader_builder(const Index& index);

}  // namespace lumidex
