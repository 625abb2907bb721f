/*
 * Computes two non-cryptographic hashes over a byte span, MurmurHash2 in 32 bits and FNV-1a in 64,
 * both taking bytes in a fixed order so that the result does not depend on the host's endianness.
 */
#include "lumidex/common/hash.h"

namespace lumidex::common {

uint32_t murmurhash2(Bytes key, uint32_t seed) {
    constexpr uint32_t m = 0x5BD1E995;
    constexpr int r = 24;
    const size_t len = key.size();
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t k = static_cast<uint32_t>(key[i]) | static_cast<uint32_t>(key[i + 1]) << 8 |
                     static_cast<uint32_t>(key[i + 2]) << 16 | static_cast<uint32_t>(key[i + 3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // The zero to three leftover bytes are folded in by fallthrough and multiplied once: a 7-byte
    // key leaves i at 4 and takes bytes 6, 5 and 4.
    switch (len - i) {
        case 3: h ^= static_cast<uint32_t>(key[i + 2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint32_t>(key[i + 1]) << 8; [[fallthrough]];
        case 1:
            h ^= static_cast<uint32_t>(key[i]);
            h *= m;
            break;
        default: break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint64_t fnv1a64_with_len(Bytes key) {
    uint64_t h = 0xcbf29ce484222325ULL;
    constexpr uint64_t prime = 0x100000001b3ULL;
    uint64_t len = key.size();
    // The length goes in low byte first, so even an empty key passes through eight
    // multiplications.
    for (int i = 0; i < 8; ++i) {
        h ^= static_cast<uint8_t>(len >> (8 * i));
        h *= prime;
    }
    for (uint8_t b : key) {
        h ^= b;
        h *= prime;
    }
    return h;
}

}  // namespace lumidex::common
