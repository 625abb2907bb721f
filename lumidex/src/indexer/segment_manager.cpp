/*
 * Keeps two registers of segment entries, ordered by segment id, and moves entries between them as
 * segments are added, committed and merged. Added segments enter the uncommitted register, a
 * commit replaces both registers with the list it is given, and a merge reads copies of its inputs
 * and later swaps them for its result. Readers take the lock shared and changers take it
 * exclusively, for one call at a time, so nothing is guaranteed between two calls unless the
 * caller orders them. Catching up on deletes works on an entry the caller holds, without this
 * lock.
 */
#include "lumidex/src/indexer/segment_manager.h"

#include <mutex>

#include "base/log.h"
#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {
using vellora::err;

namespace {
constexpr const char* kSmTarget = "lumidex::indexer::segment_manager";

std::string sm_ids_debug(const std::vector<SegmentId>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i].debug();
    return s + "]";
}
template <class R>
std::string sm_register_ids(const R& r) {
    std::vector<SegmentId> ids;
    for (const auto& [id, e] : r) ids.push_back(id);
    return sm_ids_debug(ids);
}
}  // namespace

// All entries start from the same cursor and with no in-memory deletes. When two metas share an
// id, the later one wins.
std::unique_ptr<SegmentManager> SegmentManager::from_segments(const std::vector<SegmentMeta>& metas,
                                                              const DeleteCursor& cursor) {
    auto m = std::make_unique<SegmentManager>();
    for (const auto& meta : metas) m->committed_.insert_or_assign(meta.id(), SegmentEntry{meta, cursor, std::nullopt});
    return m;
}

// An empty id list counts as contained in any register, so callers that care must test for it
// themselves.
bool SegmentManager::contains_all(const Register& r, const std::vector<SegmentId>& ids) {
    for (const auto& id : ids) {
        if (!r.count(id)) return false;
    }
    return true;
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::get_mergeable_segments(
    const std::set<SegmentId>& in_merge) const {
    std::shared_lock l(mu_);
    std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> out;
    for (const auto& [id, e] : committed_) {
        if (!in_merge.count(id)) out.first.push_back(e.meta);
    }
    for (const auto& [id, e] : uncommitted_) {
        if (!in_merge.count(id)) out.second.push_back(e.meta);
    }
    return out;
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
    std::shared_lock l(mu_);
    std::vector<SegmentEntry> out;
    for (const auto& [id, e] : uncommitted_) out.push_back(e);
    for (const auto& [id, e] : committed_) out.push_back(e);
    return out;
}

// The list must hold every segment that is to survive, since whatever it lacks leaves both
// registers. Taking the list from segment_entries and committing it therefore belong in one
// updater task, with no add_segment in between.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
    std::unique_lock l(mu_);
    committed_.clear();
    uncommitted_.clear();
    for (auto& e : entries) {
        const SegmentId id = e.segment_id();
        committed_.insert_or_assign(id, std::move(e));
    }
}

// A merge must draw on one register only, because its result goes back into one. With A and B
// uncommitted and C committed, [A, B] is accepted and [A, C] is refused. The inputs stay
// registered while the merge runs.
LumidexResult<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
    std::shared_lock l(mu_);
    const Register* r = contains_all(uncommitted_, ids) ? &uncommitted_
                        : contains_all(committed_, ids) ? &committed_
                                                        : nullptr;
    if (!r) {
        return err(LumidexError::of(LumidexError::Kind::InvalidArgument,
                                    "Merge operation sent for segments that are not all uncommitted or committed."));
    }
    std::vector<SegmentEntry> out;
    for (const auto& id : ids) out.push_back(r->at(id));
    return out;
}

void SegmentManager::add_segment(SegmentEntry entry) {
    std::unique_lock l(mu_);
    const SegmentId id = entry.segment_id();
    uncommitted_.insert_or_assign(id, std::move(entry));
}

// Looks the inputs up afresh, since a commit during the merge may have moved them. A merge begun
// on uncommitted A and B then ends as Committed, which tells the caller to save the metas again.
// When the inputs are not all in one register, nothing is changed.
LumidexResult<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                        std::optional<SegmentEntry> merged) {
    std::unique_lock l(mu_);
    Register* r = nullptr;
    SegmentsStatus status = SegmentsStatus::Uncommitted;
    if (ids.empty() || contains_all(uncommitted_, ids)) {
        r = &uncommitted_;
    } else if (contains_all(committed_, ids)) {
        r = &committed_;
        status = SegmentsStatus::Committed;
    } else {
        vellora::log::warn(kSmTarget, "segment_ids: " + sm_ids_debug(ids) + ", committed_ids: " +
                                          sm_register_ids(committed_) + ", uncommitted_ids " +
                                          sm_register_ids(uncommitted_));
        vellora::log::warn(kSmTarget, "couldn't find segment in SegmentManager");
        return err(LumidexError::of(LumidexError::Kind::InvalidArgument,
                                    "The segments that were merged could not be found in the SegmentManager. This is "
                                    "not necessarily a bug, and can happen after a rollback for instance."));
    }
    // Inputs go first and the result follows under the same lock, so no reader sees both or
    // neither. Without a result the inputs simply disappear.
    for (const auto& id : ids) r->erase(id);
    if (merged) {
        const SegmentId id = merged->segment_id();
        r->insert_or_assign(id, std::move(*merged));
    }
    return status;
}

void SegmentManager::remove_empty_segments() {
    std::unique_lock l(mu_);
    for (auto it = committed_.begin(); it != committed_.end();) {
        // A committed segment with 5 documents and 5 deletes goes, as does one with no documents
        // at all. Uncommitted segments are not looked at.
        if (it->second.meta.max_doc() == it->second.meta.num_deleted_docs()) {
            it = committed_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() const {
    std::shared_lock l(mu_);
    std::vector<SegmentMeta> out;
    for (const auto& [id, e] : committed_) out.push_back(e.meta);
    return out;
}

LumidexResult<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target) {
    if (entry.meta.delete_opstamp() == target) return {};
    DeleteCursor cursor = entry.delete_cursor;
    // Nothing is held in memory and no delete is queued, so the segment need not be opened.
    if (!entry.alive_bitset && !cursor.get()) return {};
    VL_TRY_ASSIGN(auto reader, SegmentReader::open(segment));
    const uint32_t max_doc = segment.meta().max_doc();
    bitpacker::BitSet alive =
        entry.alive_bitset ? *entry.alive_bitset : bitpacker::BitSet::with_max_value_and_full(max_doc);
    VL_TRY(compute_deleted_bitset(alive, reader, cursor, DocToOpstampMapping::none(), target));
    // Without an in-memory bitset the set started out full, so documents deleted in the existing
    // file must be taken out here, or the next file would bring them back.
    if (const auto* on_disk = reader.alive_bitset()) alive.intersect_update(on_disk->bitset());
    // The cap keeps the unsigned subtraction from wrapping. With max_doc 10 and 7 alive, 3 are
    // deleted; a meta that already counts 3 needs no new file, one that counts 1 does.
    const uint64_t deleted = max_doc - std::min<uint64_t>(alive.len(), max_doc);
    if (deleted > segment.meta().num_deleted_docs()) {
        Segment renewed = segment.with_delete_meta(static_cast<uint32_t>(deleted), target);
        auto file = renewed.open_write(SegmentComponent::Delete);
        if (!file.ok()) return err(LumidexError::from(std::move(file).error()));
        auto w = alive.serialize(*file);
        if (!w.ok()) return err(LumidexError::from_io_error(std::move(w).error()));
        auto t = file->terminate();
        if (!t.ok()) return err(LumidexError::from_io_error(std::move(t).error()));
        entry.meta = renewed.meta();
    }
    entry.delete_cursor = std::move(cursor);
    return {};
}

}  // namespace lumidex
