// The one place where an index's set of segments changes. Every change runs
// as a task on the single "segment_updater" thread, in submission order;
// merges run on four "merge_thread_" threads and hand their result back to
// it. Callers get a `FutureResult` and decide whether to wait.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lumidex/src/directory/future_result.h"
#include "lumidex/src/index/index.h"
#include "lumidex/src/indexer/merge_policy.h"
#include "lumidex/src/indexer/segment_manager.h"
#include "lumidex/src/indexer/task_pool.h"

namespace lumidex {

// One counter stamps every add, delete, commit and merge consideration.
class OpstampGenerator {
public:
    explicit OpstampGenerator(Opstamp first) : next_(std::make_shared<std::atomic<uint64_t>>(first)) {}
    Opstamp stamp() const { return next_->fetch_add(1); }
    Opstamp peek() const { return next_->load(); }

private:
    std::shared_ptr<std::atomic<uint64_t>> next_;
};

struct MergeOperationInner {
    Opstamp target_opstamp = 0;
    std::vector<SegmentId> segment_ids;
};
// Live while some holder keeps it; its segments are offered to no other merge meanwhile.
using MergeOperation = std::shared_ptr<const MergeOperationInner>;

class SegmentUpdater {
public:
    static LumidexResult<SegmentUpdater> create(Index index, OpstampGenerator stamper, DeleteCursor cursor);

    FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
    FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
    // Removes the files that no live segment meta names any more: those of
    // segments a reader held past the collection of their commit or merge.
    FutureResult<void> schedule_garbage_collect() const;
    // Runs `task` on the updater thread like the Part's own tasks.
    template <class T>
    FutureResult<T> schedule_task(std::function<LumidexResult<T>()> task) const;

    void kill() const { inner_->killed.store(true); }
    bool is_killed() const { return inner_->killed.load(); }
    // Waits for the running tasks; the writer calls it once its workers ended.
    void shutdown() const;

    // The committed metas as last written (or read at creation).
    std::shared_ptr<const IndexMeta> load_meta() const;
    // No merge queued or running and no end-merge task waiting.
    bool merges_idle() const;
    // Blocks until `merges_idle`; for benchmarks and tests.
    void wait_merging_threads() const;
    const Index& index() const { return inner_->index; }
    std::vector<SegmentEntry> segment_entries() const { return inner_->segment_manager->segment_entries(); }

private:
    struct Inner {
        Index index;
        std::unique_ptr<TaskPool> pool;
        std::unique_ptr<TaskPool> merge_pool;
        OpstampGenerator stamper;
        std::mutex merge_ops_mu;
        std::vector<std::weak_ptr<const MergeOperationInner>> merge_operations;
        mutable std::shared_mutex meta_mu;
        std::shared_ptr<const IndexMeta> active_index_meta;
        std::unique_ptr<SegmentManager> segment_manager;
        mutable std::shared_mutex policy_mu;
        std::shared_ptr<const MergePolicy> merge_policy;
        std::atomic<bool> killed{false};
        std::atomic<int64_t> merges_in_flight{0};
        std::mutex idle_mu;
        std::condition_variable idle_cv;
        Inner(Index i, OpstampGenerator s) : index(std::move(i)), stamper(std::move(s)) {}
    };
    explicit SegmentUpdater(std::shared_ptr<Inner> i) : inner_(std::move(i)) {}

    LumidexResult<std::vector<SegmentEntry>> purge_deletes(Opstamp target) const;
    LumidexResult<void> save_metas(Opstamp opstamp, std::optional<std::string> payload) const;
    LumidexResult<void> garbage_collect_files() const;
    std::set<std::string> list_files() const;
    void consider_merge_options() const;
    MergeOperation track_merge(Opstamp target, std::vector<SegmentId> ids) const;
    FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op) const;
    LumidexResult<std::optional<SegmentMeta>> end_merge(const MergeOperation& op,
                                                        std::optional<SegmentEntry> merged) const;
    LumidexResult<void> end_merge_task(const MergeOperation& op, std::optional<SegmentEntry> merged) const;
    void merge_finished() const;

    std::shared_ptr<Inner> inner_;
};

template <class T>
FutureResult<T> SegmentUpdater::schedule_task(std::function<LumidexResult<T>()> task) const {
    if (inner_->killed.load()) {
        return FutureResult<T>::ready(vellora::err(LumidexError::of(LumidexError::Kind::SystemError, "Segment updater killed")));
    }
    auto [fut, tx] = FutureResult<T>::create("A segment_updater future did not succeed. This should never happen.");
    auto sender = std::make_shared<FutureResultSender<T>>(std::move(tx));
    auto keep = inner_;
    inner_->pool->submit([keep, sender, task = std::move(task)]() mutable { sender->send(task()); });
    return std::move(fut);
}

// Merges the entries' alive documents into one new segment at `target`;
// none when nothing is alive.
LumidexResult<std::optional<SegmentEntry>> merge_segments(const Index& index, std::vector<SegmentEntry> entries,
                                                          Opstamp target);

}  // namespace lumidex
