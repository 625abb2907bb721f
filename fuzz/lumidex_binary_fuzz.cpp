// Arbitrary bytes into the VInt and binary readers; a value read must write
// and read back to itself, and every accepted read consumes bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumidex/common/binary.h"

using namespace lumidex::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    Bytes in(data + 1, size - 1);
    while (!in.empty()) {
        const size_t before = in.size();
        switch (mode % 7) {
            case 0: {
                auto r = vint::deserialize(in);
                if (!r.ok()) return 0;
                // Bits past 64 are dropped on reading; what is written reads back.
                std::vector<uint8_t> back;
                vint::serialize_into_vec(*r, back);
                Bytes again(back);
                auto r2 = vint::deserialize(again);
                if (!r2.ok() || *r2 != *r || !again.empty()) std::abort();
                break;
            }
            case 1: if (!vint::read_u32(in).ok()) return 0; break;
            case 2: if (!vint::deserialize_u128(in).ok()) return 0; break;
            case 3: if (!read_string(in).ok()) return 0; break;
            case 4: if (!read_byte_array(in).ok()) return 0; break;
            case 5: if (!read_u64_list(in).ok()) return 0; break;
            default: if (!read_bool(in).ok() || !read_u32(in).ok() || !read_u64(in).ok()) return 0; break;
        }
        if (in.size() >= before) std::abort();  // every accepted read consumes bytes
    }
    return 0;
}
