// The term filter of the fuzzy name query: a term is a candidate when it
// begins with the pattern's first letter and holds the other letters in
// order, gaps allowed, ASCII case ignored.
#pragma once

#include <string>

#include "lumidex/lumidex.h"

namespace vellora::core::search {

class SubsequenceAutomaton final : public lumidex::sstable::Automaton {
public:
    explicit SubsequenceAutomaton(std::string pattern) : pattern_(std::move(pattern)) {}
    State start() const override;
    State accept(State s, std::uint8_t byte) const override;
    bool can_match(State s) const override;
    bool is_match(State s) const override;

private:
    std::string pattern_;
};

}  // namespace vellora::core::search
