// How well a typed name pattern fits one name term: letters in order, case
// ignored, with bonuses for runs, word starts and matching case and a
// penalty for gaps. The fuzzy name query scores each candidate term with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vellora::score {

struct BestMatch {
    std::vector<std::size_t> matched;  // character indexes in the term, ascending
    std::int64_t score = 0;
    std::uint64_t consecutive = 0;
};

// Over UTF-8 texts (decoded leniently). Runs in a loop of its own rather than
// by recursion, so a pattern of any length cannot exhaust the stack.
std::optional<BestMatch> fuzzy_best_match(std::string_view query, std::string_view target);

}  // namespace vellora::score
