// Whether the characters of a typed pattern occur in order in a text, how
// good the fit is, and where they were found. Used to keep and rank
// candidates while the user types; it never touches the search index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::score {

struct FuzzyMatch {
    std::int64_t score = 0;
    std::vector<std::size_t> positions;  // one index into the text per pattern character
};

// Over code points. An empty pattern gives score 0 and no positions.
std::optional<FuzzyMatch> fuzzy_match(const char32_t* text, std::size_t text_len, const char32_t* pattern,
                                      std::size_t pattern_len);
// The same over UTF-8 texts (decoded leniently).
std::optional<FuzzyMatch> fuzzy_match(std::string_view text, std::string_view pattern);

}  // namespace vellora::score
