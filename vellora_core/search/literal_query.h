// A filename wildcard that holds no wildcard ("*.psd", "abc*"): the names
// with a term that holds the text in any case. It answers exactly as the
// pattern "(?i).*" + text + ".*" does over the same terms, but compares each
// term directly wherever that gives the pattern's answer: every name term of
// the index goes past the filter, and running the pattern on each costs far
// more than the comparison. Terms the comparison cannot judge alike (a line
// feed, malformed text) go to the pattern itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumidex/lumidex.h"

namespace vellora::core::search {

// True when the trimmed filename text turns into a pattern that matches the
// text itself and nothing else: printable ASCII without "?" or "*" and
// without pattern syntax that passes the translation unescaped.
bool is_plain_literal(std::string_view text);

class LiteralMatcher final : public lumidex::KeyMatcher {
public:
    // `pattern` is the compiled "(?i).*" + translated text + ".*"; the text is plain.
    LiteralMatcher(std::string_view text, std::shared_ptr<const lumidex::RegexAutomaton> pattern);
    bool matches(lumidex::Bytes key) const override;
    const std::optional<std::pair<std::string, std::string>>& key_range() const override {
        return pattern_->key_range();
    }
    std::string kept_name() const override { return "literal:" + pattern_->pattern(); }
    const lumidex::RegexAutomaton& pattern() const { return *pattern_; }

private:
    bool ascii_contains(const unsigned char* key, std::size_t n) const;
    bool folded_contains(lumidex::Bytes key) const;
    std::string lower_;
    std::size_t anchor_ = std::string::npos;  // the first byte of `lower_` that is no letter
    bool folds_from_afar_ = false;            // a character outside ASCII can match one of `lower_`'s
    std::shared_ptr<const lumidex::RegexAutomaton> pattern_;
};

class LiteralNameQuery final : public lumidex::SearchQuery {
public:
    LiteralNameQuery(std::string text, std::shared_ptr<const lumidex::RegexAutomaton> pattern, lumidex::Field field);
    std::unique_ptr<lumidex::SearchQuery> box_clone() const override;
    std::string debug() const override;
    lumidex::LumidexResult<lumidex::BoxedWeight> weight(const lumidex::ScoringMode& mode) const override;

private:
    std::string text_;
    std::shared_ptr<const LiteralMatcher> matcher_;
    lumidex::Field field_;
};

}  // namespace vellora::core::search
