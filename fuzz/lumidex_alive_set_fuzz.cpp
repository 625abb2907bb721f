// Arbitrary deletion-file payloads into the alive set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumidex/bitpacker/bitset.h"

using namespace lumidex::bitpacker;

// Opens a copy of the input; if accepted, the listed ids must match the stored count, lie below
// the maximum and each test as alive. The TERMINATED lookup only has to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto set = AliveBitSet::open(OwnedBytes(std::vector<uint8_t>(data, data + size)));
    if (!set.ok()) return 0;
    auto ids = set->iter_alive();
    if (ids.size() != set->num_alive_docs()) std::abort();
    for (uint32_t d : ids)
        if (d >= set->bitset().max_value() || !set->is_alive(d)) std::abort();
    (void)set->is_alive(TERMINATED);
    return 0;
}
