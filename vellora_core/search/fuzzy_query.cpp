#include "vellora_core/search/fuzzy_query.h"

#include "libs/score/best_match.h"
#include "lumidex/lumidex.h"
#include "vellora_core/search/heap_scorer.h"
#include "vellora_core/search/subseq.h"

namespace vellora::core::search {

namespace {

lumidex::Explanation fuzzy_no_comments() { return lumidex::Explanation::make("No comments", 1.0f); }

}  // namespace

std::unique_ptr<lumidex::SearchQuery> SubseqFuzzyQuery::box_clone() const {
    return std::make_unique<SubseqFuzzyQuery>(*this);
}

std::string SubseqFuzzyQuery::debug() const {
    std::string out = "SubseqFuzzyQuery { pattern: \"";
    for (char c : pattern_) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\", field: Field(" + std::to_string(field_) + ") }";
}

lumidex::LumidexResult<lumidex::BoxedWeight> SubseqFuzzyQuery::weight(const lumidex::ScoringMode&) const {
    return lumidex::BoxedWeight(std::make_unique<SubseqFuzzyWeight>(pattern_, field_));
}

lumidex::LumidexResult<lumidex::Explanation> SubseqFuzzyQuery::explain(const lumidex::SearcherView&,
                                                                       lumidex::DocAddress) const {
    return fuzzy_no_comments();
}

lumidex::LumidexResult<lumidex::BoxedScorer> SubseqFuzzyWeight::scorer(const lumidex::SegmentReader& reader,
                                                                       lumidex::Score boost) const {
    VL_TRY_ASSIGN(auto inverted, reader.inverted_index(field_));
    const lumidex::TermDictionary& terms = inverted->terms();
    auto heap = std::make_unique<HeapScorer>();
    heap->reserve(static_cast<std::size_t>(terms.num_terms()));
    const SubsequenceAutomaton automaton(pattern_);
    auto stream = terms.search(automaton);
    while (true) {
        auto more = stream.advance();
        if (!more.ok()) return vellora::err(lumidex::LumidexError::from_io_error(std::move(more).error()));
        if (!*more) break;
        auto info = terms.term_info_from_ord(stream.term_ord());
        if (!info.ok()) return vellora::err(lumidex::LumidexError::from_io_error(std::move(info).error()));
        // The streamed key is the ordinal's term: looking it up again would
        // decode its block from the start for every term of a dense match.
        const auto key = stream.key();
        const std::string_view term(reinterpret_cast<const char*>(key.data()), key.size());
        const auto match = score::fuzzy_best_match(pattern_, term);
        if (!match) continue;
        const lumidex::Score term_score = static_cast<lumidex::Score>(match->score) * boost;
        VL_TRY_ASSIGN(auto postings, inverted->read_postings_from_term_info(*info, lumidex::IndexRecordOption::Basic));
        // Deleted documents go in too; the collectors leave them out.
        for (lumidex::DocId d = postings.doc(); d != lumidex::TERMINATED; d = postings.advance()) {
            heap->push(d, term_score);
        }
    }
    return lumidex::BoxedScorer(std::move(heap));
}

lumidex::LumidexResult<lumidex::Explanation> SubseqFuzzyWeight::explain(const lumidex::SegmentReader&,
                                                                        lumidex::DocId) const {
    return fuzzy_no_comments();
}

}  // namespace vellora::core::search
