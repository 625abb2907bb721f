// The colour query: entries whose palette holds a colour close to the one
// asked for, ranked by closeness times the colour's share of the image. A
// term filter over the coarse colour cells picks the candidates; their exact
// stored colours decide.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "lumidex/lumidex.h"

namespace lumidex {
class RegexAutomaton;
}

namespace vellora::core::search {

using Rgb = std::array<std::uint8_t, 3>;

// The term pattern of the cells within 31 of `color` on every channel, for
// example '(20|40|60)(a0|c0|e0)(e0)' for (80, 200, 255).
std::string color_cells_pattern(Rgb color);

// The score of one document's stored colours (r << 24 | g << 16 | b << 8 |
// share) against the colour asked for: the best share × similarity, 0 when
// none is within 31 on every channel.
double color_best_candidate(Rgb color, const std::vector<std::uint64_t>& stored);

class ColorPaletteQuery final : public lumidex::SearchQuery {
public:
    ColorPaletteQuery(Rgb color, lumidex::Field color_field, const char* stored_color_field);
    std::unique_ptr<lumidex::SearchQuery> box_clone() const override;
    std::string debug() const override;
    lumidex::LumidexResult<lumidex::BoxedWeight> weight(const lumidex::ScoringMode& mode) const override;
    lumidex::LumidexResult<lumidex::Explanation> explain(const lumidex::SearcherView& searcher,
                                                         lumidex::DocAddress address) const override;

private:
    Rgb color_;
    std::shared_ptr<const lumidex::RegexAutomaton> color_re_;
    lumidex::Field color_field_;
    const char* stored_color_field_;
};

class ColorPaletteWeight final : public lumidex::Weight {
public:
    ColorPaletteWeight(Rgb color, std::shared_ptr<const lumidex::RegexAutomaton> re, lumidex::Field color_field,
                       const char* stored_color_field)
        : color_(color), color_re_(std::move(re)), color_field_(color_field), stored_color_field_(stored_color_field) {}
    lumidex::LumidexResult<lumidex::BoxedScorer> scorer(const lumidex::SegmentReader& reader,
                                                        lumidex::Score boost) const override;
    lumidex::LumidexResult<lumidex::Explanation> explain(const lumidex::SegmentReader& reader,
                                                         lumidex::DocId doc) const override;

private:
    Rgb color_;
    std::shared_ptr<const lumidex::RegexAutomaton> color_re_;
    lumidex::Field color_field_;
    const char* stored_color_field_;
};

}  // namespace vellora::core::search
