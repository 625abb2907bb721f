// Arbitrary bytes into the VInt and binary readers; what a reader accepts
// must write back to the bytes it consumed.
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
                Bytes start = in;
                auto r = vint::deserialize(in);
                if (!r.ok()) return 0;
                // Minimal encodings round-trip byte for byte.
                std::vector<uint8_t> back;
                vint::serialize_into_vec(*r, back);
                size_t used = start.size() - in.size();
                if (back.size() == used && !std::equal(back.begin(), back.end(), start.begin())) std::abort();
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
