// Arbitrary bytes as a sorted string table: footer, block index, blocks,
// streams, lookups: an error or a result, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumidex/sstable/sstable.h"

using namespace lumidex;
using namespace lumidex::sstable;

namespace {

// Opens the input after its first byte as a table, whose value kind comes from that byte's lowest
// bit, then drains three streams and tries single lookups. Prefix drives the third stream and
// matches keys that begin with 'a': state 0 is the start, 1 a match that lasts, and 2 a dead end
// where can_match lets the search give up. drain stops at an error, at the end or after 100000
// steps.
class Prefix final : public Automaton {
public:
    State start() const override { return 0; }
    State accept(State s, uint8_t b) const override { return s == 0 && b == 'a' ? 1 : (s == 1 ? 1 : 2); }
    bool can_match(State s) const override { return s != 2; }
    bool is_match(State s) const override { return s == 1; }
};

void drain(KeyStream& s) {
    for (int i = 0; i < 100000; ++i) {
        auto a = s.advance();
        if (!a.ok() || !*a) return;
        (void)s.value();
        (void)s.key();
        (void)s.term_ord();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ValueKind kind = data[0] & 1 ? ValueKind::Range : ValueKind::Unit;
    auto d = Dictionary::open(OwnedBytes(std::vector<uint8_t>(data + 1, data + size)), kind);
    if (!d.ok()) return 0;
    if (auto s = d->stream(); s.ok()) drain(*s);
    if (auto s = d->range().ge(common::as_bytes("b")).lt(common::as_bytes("m")).limit(3).into_stream(); s.ok()) drain(*s);
    Prefix p;
    auto as = d->search(p);
    drain(as);
    std::vector<uint8_t> key;
    // The first, a middle and one past the last ordinal; in an empty table all three are 0.
    for (uint64_t o : {uint64_t{0}, d->num_terms() / 2, d->num_terms()}) (void)d->term_for_ordinal(o, key);
    (void)d->term_ord(common::as_bytes("abc"));
    return 0;
}
