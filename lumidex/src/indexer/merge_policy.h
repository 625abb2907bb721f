// Which free segments to merge together: segments grouped into levels by the
// base-2 logarithm of their document counts, a level merged once it holds
// enough segments.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lumidex/src/index/index_meta.h"

namespace lumidex {

struct MergeCandidate {
    std::vector<SegmentId> segment_ids;
};

class MergePolicy {
public:
    virtual ~MergePolicy() = default;
    virtual std::string debug() const = 0;
    virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

// What the policy reads of a segment.
struct MergeSegmentInfo {
    SegmentId id;
    uint32_t max_doc = 0;
    uint32_t num_deleted_docs = 0;
};

class LogMergePolicy final : public MergePolicy {
public:
    size_t min_num_segments = 8;
    size_t max_docs_before_merge = 10'000'000;
    uint32_t min_layer_size = 10'000;
    double level_log_size = 0.75;
    float del_docs_ratio_before_merge = 1.0f;

    std::string debug() const override;
    std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
    std::vector<MergeCandidate> candidates(std::vector<MergeSegmentInfo> segments) const;
};

}  // namespace lumidex
