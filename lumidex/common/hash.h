// The engine's two key hashes: the 32-bit one of the arena hash map and the
// 64-bit one of the column dictionary builder.
#pragma once

#include <cstdint>

#include "lumidex/common/io_error.h"

namespace lumidex::common {

constexpr uint32_t kArenaHashSeed = 0xC13F64AF;

// 32-bit multiply-rotate hash (multiplier 0x5BD1E995, shift 24), seeded with
// seed XOR length.
uint32_t murmurhash2(Bytes key, uint32_t seed = kArenaHashSeed);

// 64-bit FNV-1a over the key's length (8 bytes, little-endian), then its bytes.
uint64_t fnv1a64_with_len(Bytes key);

}  // namespace lumidex::common
