// Queries that do not score by BM25: the regular-expression query (every
// document holding a term of the field whose whole key matches the pattern,
// each scoring the same constant) and the query matching nothing.
// Patterns are compiled in linear-time form only: a user's text never reaches
// a backtracking matcher.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/src/query/query.h"

namespace lumidex {

// What an automaton weight asks of the keys it selects: whether a whole key
// matches, and the inclusive key range outside which none can (empty when
// nothing bounds it).
class KeyMatcher {
public:
    virtual ~KeyMatcher() = default;
    virtual bool matches(Bytes key) const = 0;
    virtual const std::optional<std::pair<std::string, std::string>>& key_range() const = 0;
    // Names the keys selected, for a segment reader to keep the documents
    // found: two matchers with the same name select the same keys. Empty:
    // nothing is kept.
    virtual std::string kept_name() const { return {}; }
};

// A compiled pattern that matches whole term keys; also gives the key range
// outside which no key can match, when the pattern bounds one.
class RegexAutomaton final : public KeyMatcher {
public:
    static constexpr int64_t MAX_MEM = 10'485'760;
    // `InvalidArgument` whose text is the pattern when it does not compile or
    // needs more than MAX_MEM.
    static LumidexResult<std::shared_ptr<const RegexAutomaton>> compile(const std::string& pattern);
    ~RegexAutomaton() override;
    bool matches(Bytes key) const override;
    const std::string& pattern() const { return pattern_; }
    const std::optional<std::pair<std::string, std::string>>& key_range() const override { return range_; }
    std::string kept_name() const override { return "regex:" + pattern_; }

private:
    RegexAutomaton() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
    std::optional<std::pair<std::string, std::string>> range_;
};

class RegexQuery final : public SearchQuery {
public:
    static LumidexResult<RegexQuery> from_pattern(const std::string& pattern, Field field);
    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
    std::string debug() const override;
    LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const override;
    Field field() const { return field_; }

private:
    RegexQuery(std::shared_ptr<const RegexAutomaton> a, Field f) : regex_(std::move(a)), field_(f) {}
    std::shared_ptr<const RegexAutomaton> regex_;
    Field field_;
};

class AutomatonWeight final : public Weight {
public:
    AutomatonWeight(Field field, std::shared_ptr<const KeyMatcher> automaton)
        : field_(field), automaton_(std::move(automaton)) {}
    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
    LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    LumidexResult<uint32_t> count(const SegmentReader& reader) const override;
    LumidexResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const override;

private:
    LumidexResult<bitpacker::BitSet> matching_docs(const SegmentReader& reader) const;
    Field field_;
    std::shared_ptr<const KeyMatcher> automaton_;
};

class EmptyQuery final : public SearchQuery {
public:
    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<EmptyQuery>(); }
    std::string debug() const override { return "EmptyQuery"; }
    LumidexResult<BoxedWeight> weight(const ScoringMode& mode) const override;
};

class EmptyWeight final : public Weight {
public:
    LumidexResult<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
    LumidexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    LumidexResult<uint32_t> count(const SegmentReader&) const override { return 0u; }
    LumidexResult<void> for_each(const SegmentReader&, const DocScoreCallback&) const override { return {}; }
    LumidexResult<void> for_each_no_score(const SegmentReader&, const DocCallback&) const override { return {}; }
    LumidexResult<void> for_each_pruning(Score, const SegmentReader&, const PruningCallback&) const override { return {}; }
};

}  // namespace lumidex
