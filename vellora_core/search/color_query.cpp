/*
 * Scores documents by how close their stored palette colours come to a requested colour. The
 * constructor turns the colour into a regex over coarse cell terms, weight() hands the automaton
 * on, and scorer() runs it against a segment's term dictionary to gather candidates. Their exact
 * colours are then read from a fast field and rated by color_best_candidate, and documents above
 * zero enter a HeapScorer. The regex may admit too much but must not miss a match, since no later
 * step brings a document back.
 */
#include "vellora_core/search/color_query.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "lumidex/lumidex.h"
#include "vellora_core/search/heap_scorer.h"

namespace vellora::core::search {

namespace {

constexpr std::string_view kColorTarget = "vellora_core::search::color_query";
constexpr std::int64_t kColorWindow = 31;
// 1922 is 2 * 31 * 31, so similarity falls from 1 at distance 0 to e^-3, about 0.05, at distance
// 1922.
constexpr double kColorFalloff = -0.0015608740894901146;  // -3 / 1922

std::string color_hex2(unsigned v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
    return buf;
}

// The engine's automaton, with its 10 MiB limit; a pattern of this shape always compiles.
std::shared_ptr<const lumidex::RegexAutomaton> color_compile(const std::string& pattern) {
    auto re = lumidex::RegexAutomaton::compile(pattern);
    if (!re.ok()) lumidex::common::panic("Invalid color regex");
    return std::move(re).value();
}

// Both explain methods return this fixed text and value, whatever the document.
lumidex::Explanation color_no_comments() { return lumidex::Explanation::make("No comments", 1.0f); }

}  // namespace

// Each channel becomes one group of the 32-wide cells touched by the range c - 31 to c + 31. For
// 80 that range is 49 to 111, so lo is 0x20 and hi is 0x60. The digits must keep the lower-case
// form that color_cell_term writes.
std::string color_cells_pattern(Rgb color) {
    std::string out;
    for (std::uint8_t c : color) {
        const unsigned lo = c < kColorWindow ? 0u : ((c - kColorWindow) & 0xE0u);
        // From 225 up, c + 31 reaches 256 or more and the mask would turn it into 0, leaving the
        // group empty, so the last cell is used instead. The test for lo likewise stops the range
        // at 0.
        const unsigned hi = c >= 225 ? 224u : ((c + kColorWindow) & 0xE0u);
        out.push_back('(');
        for (unsigned v = lo; v <= hi; v += 32) {
            if (v != lo) out.push_back('|');
            out += color_hex2(v);
        }
        out.push_back(')');
    }
    return out;
}

double color_best_candidate(Rgb color, const std::vector<std::uint64_t>& stored) {
    const std::int64_t R = color[0], G = color[1], B = color[2];
    double best = 0.0;
    for (std::uint64_t v : stored) {
        const std::int64_t r = static_cast<std::int64_t>((v >> 24) & 0xFF);
        const std::int64_t g = static_cast<std::int64_t>((v >> 16) & 0xFF);
        const std::int64_t b = static_cast<std::int64_t>((v >> 8) & 0xFF);
        const std::int64_t share = static_cast<std::int64_t>(v & 0xFF);
        // The cells reach further than the window: a red of 120 lies in cell 0x60, which is
        // admitted for 80, yet it differs by 40 and is dropped here.
        if (std::llabs(r - R) > kColorWindow || std::llabs(g - G) > kColorWindow || std::llabs(b - B) > kColorWindow) {
            continue;
        }
        // Red differences weigh more as the mean red rises, blue ones less. For (80, 200, 255)
        // against a stored (90, 200, 255) with share 50, rmean is 85, the distance 597 * 100 >> 8
        // = 233, the similarity about 0.695 and the candidate about 34.8.
        const std::int64_t rmean = (r + R) >> 1;
        const std::int64_t distance = (((512 + rmean) * (r - R) * (r - R)) >> 8) + 4 * (g - G) * (g - G) +
                                      (((767 - rmean) * (b - B) * (b - B)) >> 8);
        const double similarity = std::exp(static_cast<double>(distance) * kColorFalloff);
        const double candidate = static_cast<double>(share) * similarity;
        if (candidate > best) {
            best = candidate;
            if (log::enabled(kColorTarget, log::Level::trace)) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "New highest for (%lld, %lld, %lld): %.6f * %lld = %.6f",
                              static_cast<long long>(r), static_cast<long long>(g), static_cast<long long>(b),
                              similarity, static_cast<long long>(share), candidate);
                log::trace(kColorTarget, buf);
            }
        }
    }
    return best;
}

// The pattern is compiled once here; clones and weights share the automaton. The field name is
// kept as a bare pointer, so its string must outlive the query and its weights.
ColorPaletteQuery::ColorPaletteQuery(Rgb color, lumidex::Field color_field, const char* stored_color_field)
    : color_(color),
      color_re_(color_compile(color_cells_pattern(color))),
      color_field_(color_field),
      stored_color_field_(stored_color_field) {}

std::unique_ptr<lumidex::SearchQuery> ColorPaletteQuery::box_clone() const {
    return std::make_unique<ColorPaletteQuery>(*this);
}

std::string ColorPaletteQuery::debug() const {
    return "ColorPaletteQuery { color: [" + std::to_string(color_[0]) + ", " + std::to_string(color_[1]) + ", " +
           std::to_string(color_[2]) + "], color_re: Regex(\"" + color_re_->pattern() +
           "\"), color_field: Field(" + std::to_string(color_field_) + "), stored_color_field: \"" +
           stored_color_field_ + "\" }";
}

lumidex::LumidexResult<lumidex::BoxedWeight> ColorPaletteQuery::weight(const lumidex::ScoringMode&) const {
    return lumidex::BoxedWeight(
        std::make_unique<ColorPaletteWeight>(color_, color_re_, color_field_, stored_color_field_));
}

lumidex::LumidexResult<lumidex::Explanation> ColorPaletteQuery::explain(const lumidex::SearcherView&,
                                                                        lumidex::DocAddress) const {
    return color_no_comments();
}

lumidex::LumidexResult<lumidex::BoxedScorer> ColorPaletteWeight::scorer(const lumidex::SegmentReader& reader,
                                                                        lumidex::Score boost) const {
    VL_TRY_ASSIGN(auto inverted, reader.inverted_index(color_field_));
    const lumidex::TermDictionary& terms = inverted->terms();
    auto heap = std::make_unique<HeapScorer>();
    heap->reserve(static_cast<std::size_t>(terms.num_terms()));
    // One bit per document: a palette with several colours in matching cells turns up in several
    // posting lists but must be scored once.
    auto docs = lumidex::bitpacker::BitSet::with_max_value(reader.max_doc());
    const lumidex::RegexAutomaton& re = *color_re_;
    auto stream_r = terms.search_matching([&re](auto key) { return re.matches(key); });
    if (!stream_r.ok()) return vellora::err(lumidex::LumidexError::from_io_error(std::move(stream_r).error()));
    auto stream = std::move(stream_r).value();
    while (true) {
        auto more = stream.advance();
        if (!more.ok()) return vellora::err(lumidex::LumidexError::from_io_error(std::move(more).error()));
        if (!*more) break;
        auto info = terms.term_info_from_ord(stream.term_ord());
        if (!info.ok()) return vellora::err(lumidex::LumidexError::from_io_error(std::move(info).error()));
        VL_TRY_ASSIGN(auto postings, inverted->read_postings_from_term_info(*info, lumidex::IndexRecordOption::Basic));
        for (lumidex::DocId d = postings.doc(); d != lumidex::TERMINATED; d = postings.advance()) {
            if (d < reader.max_doc()) docs.insert(d);
        }
    }
    VL_TRY_ASSIGN(auto column, reader.fast_fields().typed_column(stored_color_field_, lumidex::columnar::ColumnType::U64));
    auto set = lumidex::BitSetDocSet::from_bitset(std::move(docs));
    std::vector<std::uint64_t> values;
    values.reserve(10);
    for (lumidex::DocId d = set.doc(); d != lumidex::TERMINATED; d = set.advance()) {
        // The buffer is reused, so without this the colours of earlier documents would count for
        // this one.
        values.clear();
        const auto [from, to] = column.index.value_row_range(d);
        for (std::uint32_t row = from; row < to; ++row) values.push_back(column.values->get_val(row));
        const double best = color_best_candidate(color_, values);
        // A candidate whose colours all miss the window or have share 0 rates 0 and is left out of
        // the results.
        if (best > 0) heap->push(d, static_cast<lumidex::Score>(best) * boost);
    }
    return lumidex::BoxedScorer(std::move(heap));
}

lumidex::LumidexResult<lumidex::Explanation> ColorPaletteWeight::explain(const lumidex::SegmentReader&,
                                                                         lumidex::DocId) const {
    return color_no_comments();
}

}  // namespace vellora::core::search
