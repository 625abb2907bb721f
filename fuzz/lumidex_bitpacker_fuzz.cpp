// Widths taken from the input into BitUnpacker and the 128-value block
// unpackers; both block paths must agree on whatever they unpack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumidex/bitpacker/bitpacker.h"
#include "lumidex/bitpacker/block_packer.h"

using namespace lumidex;
using namespace lumidex::bitpacker;

// The first byte is the width, the rest packed data. Once the checked unpack accepts them, the
// scalar path must give the same values and pack them back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t width = data[0];
    common::Bytes rest(data + 1, size - 1);
    if (auto u = BitUnpacker::from_stored(width); u.ok()) {
        // Reads two positions past what fits: width 7 over 10 bytes gives 11 + 2 = 13.
        const uint64_t n = rest.size() * 8 / (width ? width : 1) + 2;
        for (uint64_t i = 0; i < n && i < 4096; ++i) (void)u->get(i, rest);
    }
    uint32_t a[128], b[128];
    auto r = BlockPacker::decompress_checked(rest, a, width);
    if (!r.ok()) return 0;
    // Only a pointer is passed, so the length check above must come first.
    scalar_block_ops().decompress(rest.data(), b, width);
    if (std::memcmp(a, b, sizeof a) != 0) std::abort();
    // 128 values take 16 bytes per bit of width, up to 32 bits.
    uint8_t packed[16 * 32];
    scalar_block_ops().compress(a, packed, width);
    if (std::memcmp(packed, rest.data(), 16 * size_t{width}) != 0) std::abort();
    auto s = BlockPacker::decompress_sorted_checked(12345, rest, a, width);
    if (!s.ok()) std::abort();
    return 0;
}
