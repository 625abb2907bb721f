/*
 * Runs the life of an index's segments: adding them, committing, merging and removing their unused
 * files. A commit applies pending deletes, replaces the registers, saves the metas, collects files
 * and looks for merges; added segments and finished merges end by looking for merges too, so one
 * merge can lead to the next. A merge thread does the heavy work on copies, then posts a closing
 * task to the updater thread and waits for it, so the updater thread must never wait for a merge.
 * Weakly held merge handles keep segments already being merged out of new candidates.
 */
#include "lumidex/src/indexer/segment_updater.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"

namespace lumidex {
using vellora::err;
using K = LumidexError::Kind;

namespace {
constexpr const char* kSuTarget = "lumidex::indexer::segment_updater";

std::string su_ids_debug(const std::vector<SegmentId>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i].debug();
    return s + "]";
}

std::string su_meta_debug(const std::optional<SegmentEntry>& e) {
    if (!e) return "None";
    const SegmentMeta& m = e->meta;
    return "Some(InnerSegmentMeta { segment_id: " + m.id().debug() + ", max_doc: " + std::to_string(m.max_doc()) +
           ", deletes: " +
           (m.deletes() ? "Some(DeleteMeta { num_deleted_docs: " + std::to_string(m.deletes()->num_deleted_docs) +
                              ", opstamp: " + std::to_string(m.deletes()->opstamp) + " })"
                        : std::string("None")) +
           " })";
}
}  // namespace

LumidexResult<SegmentUpdater> SegmentUpdater::create(Index index, OpstampGenerator stamper, DeleteCursor cursor) {
    VL_TRY_ASSIGN(auto metas, index.searchable_segment_metas());
    auto inner = std::make_shared<Inner>(index, std::move(stamper));
    inner->segment_manager = SegmentManager::from_segments(metas, cursor);
    // Starting a thread can throw std::system_error, which is turned into an error result here.
    // From this point on, each failure also shuts down the pools already started.
    try {
        // The single thread is what makes a task's steps one unit. With two, a segment could be
        // added between a commit's reading of the entries and its replacing of the registers, and
        // be lost.
        inner->pool = std::make_unique<TaskPool>(1, "segment_updater", false);
    } catch (const std::system_error&) {
        return err(LumidexError::of(K::SystemError, "Failed to spawn segment updater thread"));
    }
    try {
        inner->merge_pool = std::make_unique<TaskPool>(4, "merge_thread_", true);
    } catch (const std::system_error&) {
        inner->pool->shutdown(false);
        return err(LumidexError::of(K::SystemError, "Failed to spawn segment merging thread"));
    }
    auto loaded = index::load_metas(index.directory(), index.inventory());
    if (!loaded.ok()) {
        inner->merge_pool->shutdown(false);
        inner->pool->shutdown(false);
        return err(std::move(loaded).error());
    }
    // Must be set before the first task runs, since merge planning reads the opstamp straight
    // through this pointer.
    inner->active_index_meta = std::make_shared<const IndexMeta>(std::move(loaded).value());
    inner->merge_policy = std::make_shared<const LogMergePolicy>();
    return SegmentUpdater(std::move(inner));
}

void SegmentUpdater::shutdown() const {
    // The merge pool goes first, because a running merge ends by posting a task to the updater
    // pool and waiting for it.
    inner_->merge_pool->shutdown(false);
    inner_->pool->shutdown(true);
}

// The caller gets a snapshot that stays valid and unchanged when a later save swaps in new metas.
std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
    std::shared_lock l(inner_->meta_mu);
    return inner_->active_index_meta;
}

bool SegmentUpdater::merges_idle() const { return inner_->merges_in_flight.load() == 0; }

void SegmentUpdater::wait_merging_threads() const {
    std::unique_lock l(inner_->idle_mu);
    inner_->idle_cv.wait(l, [&] { return inner_->merges_in_flight.load() == 0; });
}

void SegmentUpdater::merge_finished() const {
    std::lock_guard l(inner_->idle_mu);
    // The count drops under idle_mu so that it cannot reach zero between a waiter's test and its
    // sleep, which would lose the wakeup.
    if (--inner_->merges_in_flight == 0) inner_->idle_cv.notify_all();
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
    // The copy shares the inner state and keeps it alive while the task is queued, even if the
    // caller's updater is gone by then.
    auto self = *this;
    return schedule_task<void>([self, entry = std::move(entry)]() mutable -> LumidexResult<void> {
        self.inner_->segment_manager->add_segment(std::move(entry));
        self.consider_merge_options();
        return {};
    });
}

// The order of steps matters. Deletes are applied first because the registers receive the updated
// entries, the registers are filled before save_metas because it reads the committed metas from
// them, and files are collected only once the saved metas no longer name them. A failed collection
// does not fail the commit.
FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
    auto self = *this;
    return schedule_task<Opstamp>([self, opstamp, payload = std::move(payload)]() mutable -> LumidexResult<Opstamp> {
        // A commit that would write nothing must not hand out an opstamp.
        if (self.is_killed()) return err(LumidexError::of(K::SystemError, "Segment updater killed"));
        // An error here returns before the registers are touched, so the segments stay as they
        // were.
        VL_TRY_ASSIGN(auto entries, self.purge_deletes(opstamp));
        self.inner_->segment_manager->commit(std::move(entries));
        VL_TRY(self.save_metas(opstamp, std::move(payload)));
        (void)self.garbage_collect_files();
        // Comes after the save so that merges of committed segments take this commit's opstamp as
        // their target.
        self.consider_merge_options();
        return opstamp;
    });
}

FutureResult<void> SegmentUpdater::schedule_garbage_collect() const {
    auto self = *this;
    return schedule_task<void>([self]() -> LumidexResult<void> {
        // A kill after scheduling turns the task into a successful no-op, while a kill before
        // scheduling gives the caller an error.
        if (self.is_killed()) return {};
        (void)self.garbage_collect_files();
        return {};
    });
}

// Works on copies of all entries, uncommitted and committed, so the list it returns is complete
// enough for commit to replace both registers. The first failure drops the whole list.
LumidexResult<std::vector<SegmentEntry>> SegmentUpdater::purge_deletes(Opstamp target) const {
    auto entries = inner_->segment_manager->segment_entries();
    for (auto& e : entries) VL_TRY(advance_deletes(inner_->index.segment(e.meta), e, target));
    return entries;
}

LumidexResult<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
    // After a kill nothing is written, and the caller still gets success.
    if (inner_->killed.load()) return {};
    // Fully deleted segments must leave before the metas are listed, or the saved index would
    // still name them.
    inner_->segment_manager->remove_empty_segments();
    auto metas = inner_->segment_manager->committed_segment_metas();
    // Puts the largest segments first: sizes 10, 500 and 30 get the keys -10, -500 and -30 and
    // come out as 500, 30, 10. The widening to 64 bits keeps the negation from overflowing, and
    // equal sizes stay in id order.
    std::stable_sort(metas.begin(), metas.end(), [](const SegmentMeta& a, const SegmentMeta& b) {
        return -static_cast<int64_t>(static_cast<int32_t>(a.max_doc())) <
               -static_cast<int64_t>(static_cast<int32_t>(b.max_doc()));
    });
    IndexMeta m;
    m.index_settings = inner_->index.settings();
    m.segments = std::move(metas);
    m.schema = inner_->index.schema();
    m.opstamp = opstamp;
    m.payload = std::move(payload);
    // The file is written before the in-memory metas change, so a failed write leaves load_meta on
    // the previous ones. The lock is taken only for the swap, which lets readers carry on during
    // the write.
    VL_TRY(index_meta::save_metas(m, inner_->index.directory()));
    std::unique_lock l(inner_->meta_mu);
    inner_->active_index_meta = std::make_shared<const IndexMeta>(std::move(m));
    return {};
}

std::set<std::string> SegmentUpdater::list_files() const {
    std::set<std::string> files;
    for (const auto& m : inner_->index.list_all_segment_metas()) {
        auto f = m.list_files();
        files.insert(f.begin(), f.end());
    }
    // No segment meta names this file, so without this line the collection would count it as
    // unused.
    files.insert(META_FILE_NAME);
    return files;
}

LumidexResult<void> SegmentUpdater::garbage_collect_files() const {
    vellora::log::info(kSuTarget, "Running garbage collection");
    auto self = *this;
    // The list is passed as a callback, so it is built when the directory asks for it and not
    // before.
    VL_TRY(inner_->index.directory().garbage_collect([self] { return self.list_files(); }));
    return {};
}

// The caller must hold on to the returned handle, because the list keeps only a weak pointer and
// the segments become free for other merges once the last holder lets go.
MergeOperation SegmentUpdater::track_merge(Opstamp target, std::vector<SegmentId> ids) const {
    auto op = std::make_shared<const MergeOperationInner>(MergeOperationInner{target, std::move(ids)});
    std::lock_guard l(inner_->merge_ops_mu);
    auto& ops = inner_->merge_operations;
    // Finished merges are swept out on each addition, which keeps the list from growing without
    // end.
    ops.erase(std::remove_if(ops.begin(), ops.end(), [](const auto& w) { return w.expired(); }), ops.end());
    ops.push_back(op);
    return op;
}

void SegmentUpdater::consider_merge_options() const {
    std::set<SegmentId> in_merge;
    {
        std::lock_guard l(inner_->merge_ops_mu);
        for (const auto& w : inner_->merge_operations) {
            // An expired handle yields null, so segments of finished or abandoned merges count as
            // available again.
            if (auto op = w.lock()) in_merge.insert(op->segment_ids.begin(), op->segment_ids.end());
        }
    }
    auto [committed, uncommitted] = inner_->segment_manager->get_mergeable_segments(in_merge);
    std::shared_ptr<const MergePolicy> policy;
    {
        std::shared_lock l(inner_->policy_mu);
        policy = inner_->merge_policy;
    }
    // Merges of uncommitted segments aim at a fresh stamp and may take in every delete stamped so
    // far.
    const Opstamp opstamp = inner_->stamper.stamp();
    std::vector<MergeOperation> ops;
    for (auto& c : policy->compute_merge_candidates(uncommitted)) ops.push_back(track_merge(opstamp, std::move(c.segment_ids)));
    // Merges of committed segments stop at the last commit. With a commit at 50 and a delete at
    // 60, the target is 50, so the result does not show a delete nobody has committed yet.
    const Opstamp committed_opstamp = load_meta()->opstamp;
    for (auto& c : policy->compute_merge_candidates(committed)) {
        ops.push_back(track_merge(committed_opstamp, std::move(c.segment_ids)));
    }
    // The futures are dropped because nobody waits for these merges. One that cannot start also
    // drops its handle, which puts its segments on offer again at the next round.
    for (auto& op : ops) (void)start_merge(std::move(op));
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation op) const {
    // The manager would accept an empty list as contained in a register, so it has to be stopped
    // here.
    if (op->segment_ids.empty()) common::panic("Segment_ids cannot be empty.");
    auto entries = inner_->segment_manager->start_merge(op->segment_ids);
    if (!entries.ok()) {
        vellora::log::warn(kSuTarget, "Starting the merge failed for the following reason. This is not fatal. " +
                                          entries.error().to_string());
        return FutureResult<std::optional<SegmentMeta>>::ready(err(std::move(entries).error()));
    }
    vellora::log::info(kSuTarget, "Starting merge  - " + su_ids_debug(op->segment_ids));
    auto [fut, tx] = FutureResult<std::optional<SegmentMeta>>::create("Merge operation failed.");
    auto sender = std::make_shared<FutureResultSender<std::optional<SegmentMeta>>>(std::move(tx));
    auto self = *this;
    // Counted before the submit, or a quick merge could finish first and take the count below
    // zero.
    ++inner_->merges_in_flight;
    const bool submitted = inner_->merge_pool->submit(
        [self, op, sender, entries = std::move(entries).value()]() mutable {
            // Works on entry copies away from the updater thread, so commits and new deletes can
            // arrive meanwhile; end_merge_task catches up with them.
            auto merged = merge_segments(self.inner_->index, std::move(entries), op->target_opstamp);
            if (merged.ok()) {
                sender->send(self.end_merge(op, std::move(merged).value()));
            } else {
                vellora::log::warn(kSuTarget, "Merge of " + su_ids_debug(op->segment_ids) + " was cancelled: " +
                                                  merged.error().debug());
                sender->send(err(std::move(merged).error()));
            }
            // Lets go of this task's handle before the count drops, so it does not linger until
            // the pool destroys the task.
            op.reset();
            self.merge_finished();
        });
    // A refused task never runs, so its share of the count is given back here.
    if (!submitted) merge_finished();
    return std::move(fut);
}

// Runs on a merge thread and blocks until the updater thread has done the swap. Called from the
// updater thread it would wait for a task queued behind itself. The returned meta is copied before
// the task runs, so deletes applied there do not show in it.
LumidexResult<std::optional<SegmentMeta>> SegmentUpdater::end_merge(const MergeOperation& op,
                                                                    std::optional<SegmentEntry> merged) const {
    std::optional<SegmentMeta> kept;
    if (merged) kept = merged->meta;
    auto self = *this;
    auto fut = schedule_task<void>([self, op, merged = std::move(merged)]() mutable {
        return self.end_merge_task(op, std::move(merged));
    });
    VL_TRY(fut.wait());
    return kept;
}

LumidexResult<void> SegmentUpdater::end_merge_task(const MergeOperation& op, std::optional<SegmentEntry> merged) const {
    vellora::log::info(kSuTarget, "End merge " + su_meta_debug(merged));
    if (merged) {
        const Opstamp committed = load_meta()->opstamp;
        // A commit may have passed the merge's target while it ran. With a commit at 80 and the
        // next unapplied delete at 60, the result must catch up to 80 before it replaces its
        // inputs; with the next delete at 90 there is nothing to do.
        if (const DeleteOperation* d = merged->delete_cursor.get(); d && d->opstamp < committed) {
            auto r = advance_deletes(inner_->index.segment(merged->meta), *merged, committed);
            if (!r.ok()) {
                vellora::log::error(kSuTarget, "Merge of " + su_ids_debug(op->segment_ids) +
                                                   " was cancelled (advancing deletes failed): " + r.error().debug());
                // The inputs are still registered at this point, so giving up loses only the merge
                // result.
                return err(std::move(r).error());
            }
        }
    }
    auto previous = load_meta();
    VL_TRY_ASSIGN(auto status, inner_->segment_manager->end_merge(op->segment_ids, std::move(merged)));
    // A merge changes which segments hold the documents, not what was committed, so the old
    // opstamp and payload are saved again. Merges of uncommitted segments leave the saved metas
    // alone.
    if (status == SegmentsStatus::Committed) VL_TRY(save_metas(previous->opstamp, previous->payload));
    consider_merge_options();
    (void)garbage_collect_files();
    return {};
}

}  // namespace lumidex
