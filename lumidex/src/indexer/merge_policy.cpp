/*
 * Chooses merges in one pass over the segments sorted largest first. compute_merge_candidates
 * reduces the metadata to ids and counts, and candidates does the work on those, which lets it run
 * on made-up numbers. Oversized segments drop out before levels are formed, so they neither join
 * nor split one.
 */
#include "lumidex/src/indexer/merge_policy.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>

namespace lumidex {

std::string LogMergePolicy::debug() const {
    std::ostringstream s;
    s << "LogMergePolicy { min_num_segments: " << min_num_segments << ", max_docs_before_merge: " << max_docs_before_merge
      << ", min_layer_size: " << min_layer_size << ", level_log_size: " << level_log_size
      << ", del_docs_ratio_before_merge: " << del_docs_ratio_before_merge << " }";
    return s.str();
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
    std::vector<MergeSegmentInfo> infos;
    for (const auto& m : segments) infos.push_back({m.id(), m.max_doc(), m.num_deleted_docs()});
    return candidates(std::move(infos));
}

std::vector<MergeCandidate> LogMergePolicy::candidates(std::vector<MergeSegmentInfo> segments) const {
    const auto alive = [](const MergeSegmentInfo& s) { return s.max_doc - s.num_deleted_docs; };
    std::vector<MergeSegmentInfo> kept;
    for (const auto& s : segments) {
        if (alive(s) <= static_cast<uint32_t>(max_docs_before_merge)) kept.push_back(s);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const MergeSegmentInfo& a, const MergeSegmentInfo& b) { return a.max_doc > b.max_doc; });
    std::vector<MergeCandidate> out;
    if (kept.empty()) return out;
    // The levels point into kept, which must not change from here on.
    std::vector<std::vector<const MergeSegmentInfo*>> levels;
    double level_top = DBL_MAX;
    for (const auto& s : kept) {
        // Segments below min_layer_size count as that size, so 100 and 5,000 documents share a
        // level.
        const double size_log = std::log2(static_cast<double>(std::max(alive(s), min_layer_size)));
        // The distance is measured from the level's first segment, not from the previous one.
        // After 1,000,000 (19.93) the floor is 19.18: 600,000 (19.19) stays, 500,000 (18.93) opens
        // a new level.
        if (levels.empty() || size_log < level_top - level_log_size) {
            level_top = size_log;
            levels.emplace_back();
        }
        levels.back().push_back(&s);
    }
    for (const auto& level : levels) {
        bool take = level.size() >= min_num_segments;
        if (!take) {
            for (const auto* s : level) {
                const float ratio = s->max_doc == 0 ? 0.0f
                                                    : static_cast<float>(s->num_deleted_docs) / static_cast<float>(s->max_doc);
                // One such segment takes its whole level along, however short.
                if (ratio > del_docs_ratio_before_merge) take = true;
            }
        }
        if (!take) continue;
        MergeCandidate c;
        for (const auto* s : level) c.segment_ids.push_back(s->id);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace lumidex
