/*
 * Selects documents by testing the keys of a field's term dictionary instead of scoring terms.
 * Compiling a pattern yields a matcher and, where possible, a key range; the weight streams the
 * matching keys, gathers their documents in one bitset and wraps it in a constant scorer. The
 * segment reader can keep that bitset under the matcher's name, so explain, count and for_each,
 * which go through `scorer()`, can all reuse it.
 */
#include "lumidex/src/query/regex_query.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/debug_text.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/union.h"
#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {
using vellora::err;

namespace {
// Logging is off because a refused pattern is reported through the returned error.
RE2::Options rq_options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_max_mem(RegexAutomaton::MAX_MEM);
    o.set_log_errors(false);
    return o;
}
}  // namespace

struct RegexAutomaton::Impl {
    std::unique_ptr<RE2> re;
};

// Defined here, where `Impl` is complete; the header only declares it, and a unique_ptr cannot
// delete an incomplete type.
RegexAutomaton::~RegexAutomaton() = default;

LumidexResult<std::shared_ptr<const RegexAutomaton>> RegexAutomaton::compile(const std::string& pattern) {
    auto re = std::make_unique<RE2>(pattern, rq_options());
    if (!re->ok()) return err(LumidexError::of(LumidexError::Kind::InvalidArgument, pattern));
    // Plain new, since the private constructor is out of reach of make_shared.
    std::shared_ptr<RegexAutomaton> a(new RegexAutomaton());
    a->pattern_ = pattern;
    a->impl_ = std::make_unique<Impl>();
    a->impl_->re = std::move(re);
    // Keys are matched whole, so the anchored form bounds the same keys and
    // lets the dictionary skip the blocks outside them.
    RE2 anchored("^(?:" + pattern + ")$", rq_options());
    // The group in the anchored form makes both anchors cover an alternation: `a|b` becomes
    // `^(?:a|b)$`, not `^a|b$`.
    std::string lo, hi;
    // A lower bound of zero bytes only ("(?i).*x.*") bounds nothing.
    if (anchored.ok() && anchored.PossibleMatchRange(&lo, &hi, 64) && lo.find_first_not_of('\0') != std::string::npos &&
        !hi.empty()) {
        // The range may be wider than the set of matching keys, so it only narrows the scan and
        // `matches()` still decides. For `abc.*` the lower bound is "abc".
        a->range_.emplace(lo, hi);
    }
    return std::shared_ptr<const RegexAutomaton>(std::move(a));
}

bool RegexAutomaton::matches(Bytes key) const {
    // FullMatch needs the whole key to match: `ell` refuses "shell", `.*ell.*` accepts it.
    return RE2::FullMatch(re2::StringPiece(reinterpret_cast<const char*>(key.data()), key.size()), *impl_->re);
}

LumidexResult<RegexQuery> RegexQuery::from_pattern(const std::string& pattern, Field field) {
    VL_TRY_ASSIGN(auto a, RegexAutomaton::compile(pattern));
    return RegexQuery(std::move(a), field);
}

std::string RegexQuery::debug() const {
    return "RegexQuery { regex: Regex(" + vellora::debug_quoted(regex_->pattern()) + "), field: Field(" +
           std::to_string(field_) + ") }";
}

LumidexResult<BoxedWeight> RegexQuery::weight(const ScoringMode&) const {
    return BoxedWeight(std::make_unique<AutomatonWeight>(field_, regex_));
}

LumidexResult<BoxedScorer> AutomatonWeight::scorer(const SegmentReader& reader, Score boost) const {
    // The same filter often comes back at once (a search, its count, its facet
    // counts, the next page): the segment's documents for it are kept.
    std::string kept = automaton_->kept_name();
    // The field is part of the name because the same pattern selects other documents in another
    // field. Field 3 with pattern `a.*` gives "3:regex:a.*".
    if (!kept.empty()) kept = std::to_string(field_) + ":" + kept;
    if (!kept.empty()) {
        if (auto docs = reader.kept_doc_set(kept)) {
            // The boost is not in the name, as it is applied to the scorer and leaves the document
            // set unchanged.
            return BoxedScorer(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet::from_bitset(*docs), boost));
        }
    }
    VL_TRY_ASSIGN(auto bits, matching_docs(reader));
    // Must run before the move below, which would leave nothing to copy from `bits`.
    if (!kept.empty()) reader.keep_doc_set(std::move(kept), std::make_shared<const bitpacker::BitSet>(bits));
    return BoxedScorer(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet::from_bitset(std::move(bits)), boost));
}

// Builds the union over all matching terms. A bit is set at most once per document, so a document
// holding "hello", "hell" and "yellow" still appears once for `.*ell.*`.
LumidexResult<bitpacker::BitSet> AutomatonWeight::matching_docs(const SegmentReader& reader) const {
    const uint32_t max_doc = reader.max_doc();
    auto bits = bitpacker::BitSet::with_max_value(max_doc);
    VL_TRY_ASSIGN(auto inverted, reader.inverted_index(field_));
    const TermDictionary& terms = inverted->terms();
    // Left as default bounds when the matcher gives no range.
    sstable::Bound lower, upper;
    if (const auto& r = automaton_->key_range()) {
        lower = sstable::Bound::included(common::as_bytes(r->first));
        upper = sstable::Bound::included(common::as_bytes(r->second));
    }
    // A local copy lets the lambda hold its own reference to the matcher instead of capturing
    // `this`.
    const auto automaton = automaton_;
    auto stream = terms.keys().search_matching([automaton](Bytes key) { return automaton->matches(key); },
                                              std::move(lower), std::move(upper));
    if (!stream.ok()) return err(with_file_name(LumidexError::from_io_error(std::move(stream).error()),
                                                reader.file_name(SegmentComponent::Terms)));
    // One cursor for every matching term: a pattern can match most of a field's terms.
    BlockSegmentPostings block = BlockSegmentPostings::empty();
    for (;;) {
        auto more = stream->advance();
        if (!more.ok()) return err(with_file_name(LumidexError::from_io_error(std::move(more).error()),
                                                  reader.file_name(SegmentComponent::Terms)));
        if (!*more) break;
        auto info = terms.term_info_from_ord(stream->term_ord());
        if (!info.ok()) return err(with_file_name(LumidexError::from_io_error(std::move(info).error()),
                                                  reader.file_name(SegmentComponent::Terms)));
        VL_TRY(inverted->insert_term_docs(*info, block, bits, max_doc));
    }
    return bits;
}

LumidexResult<Explanation> AutomatonWeight::explain(const SegmentReader& reader, DocId doc) const {
    VL_TRY_ASSIGN(auto s, scorer(reader, 1.0f));
    // seek answers `doc` itself only when it is in the set; otherwise it lands on another document
    // or the end.
    if (s->seek(doc) != doc) return err(LumidexError::of(LumidexError::Kind::InvalidArgument, "Document does not exist"));
    return Explanation::make("AutomatonScorer", 1.0f);
}

LumidexResult<uint32_t> AutomatonWeight::count(const SegmentReader& reader) const {
    VL_TRY_ASSIGN(auto s, scorer(reader, 1.0f));
    if (const auto* alive = reader.alive_bitset()) return s->count(*alive);
    return s->count_including_deleted();
}

LumidexResult<void> AutomatonWeight::for_each(const SegmentReader& reader, const DocScoreCallback& callback) const {
    VL_TRY_ASSIGN(auto s, scorer(reader, 1.0f));
    for_each_scorer(*s, callback);
    return {};
}

LumidexResult<BoxedWeight> EmptyQuery::weight(const ScoringMode&) const {
    return BoxedWeight(std::make_unique<EmptyWeight>());
}

LumidexResult<BoxedScorer> EmptyWeight::scorer(const SegmentReader&, Score) const {
    return BoxedScorer(std::make_unique<EmptyScorer>());
}

LumidexResult<Explanation> EmptyWeight::explain(const SegmentReader&, DocId doc) const { return err(does_not_match(doc)); }

}  // namespace lumidex
