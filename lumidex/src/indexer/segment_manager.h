// The segment updater's registry: committed segments (those of the last
// meta.json) and uncommitted ones (finished by workers or merges since).
// Entries are handed out as clones; one lock guards both registers.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/src/index/index_meta.h"
#include "lumidex/src/indexer/delete_queue.h"

namespace lumidex {

struct SegmentEntry {
    SegmentMeta meta;
    DeleteCursor delete_cursor;
    // Documents deleted in memory and not yet in a ".del" file.
    std::optional<bitpacker::BitSet> alive_bitset;
    SegmentId segment_id() const { return meta.id(); }
};

enum class SegmentsStatus { Committed = 0, Uncommitted = 1 };

class SegmentManager {
public:
    static std::unique_ptr<SegmentManager> from_segments(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);

    // (committed, uncommitted) metas whose id is not in `in_merge`.
    std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> get_mergeable_segments(
        const std::set<SegmentId>& in_merge) const;
    // Uncommitted first, then committed.
    std::vector<SegmentEntry> segment_entries() const;
    void commit(std::vector<SegmentEntry> entries);
    LumidexResult<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
    void add_segment(SegmentEntry entry);
    LumidexResult<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> merged);
    void remove_empty_segments();
    std::vector<SegmentMeta> committed_segment_metas() const;

private:
    using Register = std::map<SegmentId, SegmentEntry>;
    static bool contains_all(const Register& r, const std::vector<SegmentId>& ids);
    mutable std::shared_mutex mu_;
    Register uncommitted_;
    Register committed_;
};

// Brings one segment up to `target`. The ".del" file is written and finished
// before the entry gets its new meta and its cursor moves on; when anything
// fails, meta and cursor stay as they were, so the same deletes are applied
// again next time.
LumidexResult<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target);

}  // namespace lumidex
