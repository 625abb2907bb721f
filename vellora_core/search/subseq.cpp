/*
 * Tests a term against the pattern one byte at a time, with all progress held in the State value.
 * An empty pattern matches every term.
 */
#include "vellora_core/search/subseq.h"

namespace vellora::core::search {

namespace {

// A state is (alive, bytes matched), packed as matched * 2 + alive.
using SubseqState = lumidex::sstable::Automaton::State;
SubseqState subseq_pack(bool alive, std::uint64_t matched) { return matched * 2 + (alive ? 1 : 0); }
bool subseq_alive(SubseqState s) { return (s & 1) != 0; }
std::uint64_t subseq_matched(SubseqState s) { return s >> 1; }
std::uint8_t subseq_fold(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }

}  // namespace

SubseqState SubsequenceAutomaton::start() const { return subseq_pack(true, 0); }

SubseqState SubsequenceAutomaton::accept(State s, std::uint8_t byte) const {
    const std::uint64_t m = subseq_matched(s);
    // Once the pattern is used up the state stays as it is, so the rest of the term cannot undo a
    // match.
    if (m == pattern_.size()) return s;
    const bool same = subseq_fold(byte) == subseq_fold(static_cast<std::uint8_t>(pattern_[m]));
    // For the pattern "ds", 'D' gives 1 * 2 + 1 = 3, while 'a' gives 2, which stays dead because
    // later steps copy the alive bit.
    if (m == 0) return subseq_pack(same, 1);
    return same ? subseq_pack(subseq_alive(s), m + 1) : s;
}

bool SubsequenceAutomaton::can_match(State s) const { return subseq_alive(s); }

bool SubsequenceAutomaton::is_match(State s) const {
    return subseq_alive(s) && subseq_matched(s) == pattern_.size();
}

}  // namespace vellora::core::search
