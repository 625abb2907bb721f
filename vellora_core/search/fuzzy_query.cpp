#include "vellora_core/search/fuzzy_query.h"

#include "libs/score/best_match.h"
#include "lumidex/lumidex.h"
#include "vellora_core/search/heap_scorer.h"
#include "vellora_core/search/subseq.h"
#include "vellora_core/search/suffix_tokenizer.h"
#include "vellora_core/util/translit.h"

namespace vellora::core::search {

namespace {

lumidex::Explanation fuzzy_no_comments() { return lumidex::Explanation::make("No comments", 1.0f); }

bool fuzzy_accepts(const SubsequenceAutomaton& a, std::string_view text) {
    auto st = a.start();
    for (std::size_t i = 0; i < text.size() && a.can_match(st); ++i) {
        st = a.accept(st, static_cast<std::uint8_t>(text[i]));
    }
    return a.is_match(st);
}

// A name with an ASCII form is indexed as "name?form", so a term begun in the
// name runs on through the form. The '?' that joins them is the one after
// which the term ends with the form of the text before it; a name's own '?'
// keeps as many again in the form, so the join is never past the middle one.
std::optional<std::size_t> fuzzy_form_join(std::string_view term) {
    std::vector<std::size_t> marks;
    for (std::size_t i = 0; i < term.size(); ++i) {
        if (term[i] == '?') marks.push_back(i);
    }
    for (std::size_t n = 0; n < marks.size() && 2 * n < marks.size(); ++n) {
        const std::size_t k = marks[n];
        if (k == 0) continue;
        if (term.substr(k + 1).ends_with(util::translit::text(term.substr(0, k)))) return k;
    }
    return std::nullopt;
}

// The form's term that begins with the given letter: the form's own word
// start that the letter, already taken in the name, kept out of the index.
std::string_view fuzzy_form_term(std::string_view form, char first) {
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    auto tokens = SuffixTokenizer{}.token_stream(form);
    while (tokens->advance()) {
        const std::size_t at = tokens->token().offset_from;
        if (fold(form[at]) == fold(first)) return form.substr(at);
    }
    return {};
}

// Letters taken partly from the name and partly from its form fit no name the
// user sees: such a term is matched against its part of the name and, apart,
// against the form from its word start with the pattern's first letter.
std::optional<score::BestMatch> fuzzy_term_match(const SubsequenceAutomaton& a,
                                                 const std::string& pattern,
                                                 std::string_view term) {
    const auto join = pattern.empty() ? std::nullopt : fuzzy_form_join(term);
    if (!join) return score::fuzzy_best_match(pattern, term);
    std::optional<score::BestMatch> best;
    for (const std::string_view part :
         {term.substr(0, *join), fuzzy_form_term(term.substr(*join + 1), pattern[0])}) {
        if (part.empty() || !fuzzy_accepts(a, part)) continue;
        auto m = score::fuzzy_best_match(pattern, part);
        if (m && (!best || m->score > best->score)) best = std::move(m);
    }
    return best;
}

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
        const auto match = fuzzy_term_match(automaton, pattern_, term);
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
