// The fuzzy name query: the names in which the pattern's letters occur in
// order from one of their word starts, each scored by how well it fits
// (runs, word starts and matching case raise the score, gaps lower it).
#pragma once

#include <string>

#include "lumidex/lumidex.h"

namespace vellora::core::search {

class SubseqFuzzyQuery final : public lumidex::SearchQuery {
public:
    SubseqFuzzyQuery(std::string pattern, lumidex::Field field) : pattern_(std::move(pattern)), field_(field) {}
    std::unique_ptr<lumidex::SearchQuery> box_clone() const override;
    std::string debug() const override;
    lumidex::LumidexResult<lumidex::BoxedWeight> weight(const lumidex::ScoringMode& mode) const override;
    lumidex::LumidexResult<lumidex::Explanation> explain(const lumidex::SearcherView& searcher,
                                                         lumidex::DocAddress address) const override;

    const std::string& pattern() const { return pattern_; }
    lumidex::Field field() const { return field_; }

private:
    std::string pattern_;
    lumidex::Field field_;
};

class SubseqFuzzyWeight final : public lumidex::Weight {
public:
    SubseqFuzzyWeight(std::string pattern, lumidex::Field field) : pattern_(std::move(pattern)), field_(field) {}
    lumidex::LumidexResult<lumidex::BoxedScorer> scorer(const lumidex::SegmentReader& reader,
                                                        lumidex::Score boost) const override;
    lumidex::LumidexResult<lumidex::Explanation> explain(const lumidex::SegmentReader& reader,
                                                         lumidex::DocId doc) const override;

private:
    std::string pattern_;
    lumidex::Field field_;
};

}  // namespace vellora::core::search
