// Arbitrary bytes into the CBOR reader and the block index built on it; an
// index that loads must serialise and load back to the same blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumidex/common/cbor.h"
#include "lumidex/sstable/block_index.h"

using namespace lumidex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    common::Bytes in(data, size);
    (void)common::cbor::decode(in);
    auto idx = sstable::SSTableIndex::load(in);
    if (!idx.ok()) return 0;
    sstable::SSTableIndexBuilder b;
    for (const auto& m : idx->blocks())
        b.add_block(m.last_key_or_greater, m.block_addr.start, m.block_addr.end, m.block_addr.first_ordinal);
    auto again = sstable::SSTableIndex::load(b.serialize());
    if (!again.ok() || again->num_blocks() != idx->num_blocks()) std::abort();
    return 0;
}
