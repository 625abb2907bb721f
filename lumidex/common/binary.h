// The engine's byte codes: `VInt` (7-bit groups, least significant first, stop
// mark 0x80 on the LAST byte), fixed-width little-endian values, strings, byte
// arrays and integer lists. Readers consume from a `Bytes` cursor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/common/writer.h"

namespace lumidex::common {

__extension__ typedef unsigned __int128 u128;

namespace vint {

// Encodes into buf (10 bytes); returns the number of bytes used (1 to 10).
size_t serialize_into_buffer(uint64_t value, uint8_t buf[10]);
IoResult<void> serialize(uint64_t value, Writer& out);
void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out);
// Fails with "Reach end of buffer while reading VInt" (invalid data) and then
// leaves the cursor empty.
IoResult<uint64_t> deserialize(Bytes& cursor);

std::pair<std::array<uint8_t, 5>, size_t> serialize_u32(uint32_t value);
// Looks at no more than five bytes; without a stop mark there it fails with
// "Corrupted data. Invalid VInt 32" and does not move the cursor.
IoResult<uint32_t> read_u32(Bytes& cursor);

IoResult<void> serialize_u128(u128 value, Writer& out);
IoResult<u128> deserialize_u128(Bytes& cursor);

}  // namespace vint

// Fixed-width values; a short cursor fails with "failed to fill whole buffer"
// and is left empty.
IoResult<uint8_t> read_u8(Bytes& cursor);
IoResult<bool> read_bool(Bytes& cursor);
IoResult<uint32_t> read_u32(Bytes& cursor);
IoResult<uint64_t> read_u64(Bytes& cursor);
IoResult<void> write_u8(uint8_t v, Writer& out);
IoResult<void> write_bool(bool v, Writer& out);
IoResult<void> write_u32(uint32_t v, Writer& out);
IoResult<void> write_u64(uint64_t v, Writer& out);

uint32_t load_u32_le(const uint8_t* p);
uint64_t load_u64_le(const uint8_t* p);
void store_u32_le(uint32_t v, uint8_t* p);
void store_u64_le(uint64_t v, uint8_t* p);

IoResult<void> write_string(std::string_view s, Writer& out);
// A stored length beyond the remaining bytes is an error ("failed to fill whole
// buffer"), never a silently shorter text.
IoResult<std::string> read_string(Bytes& cursor);
IoResult<void> write_byte_array(Bytes b, Writer& out);
IoResult<std::vector<uint8_t>> read_byte_array(Bytes& cursor);
IoResult<void> write_u64_list(const std::vector<uint64_t>& values, CountingWriter& out);
IoResult<std::vector<uint64_t>> read_u64_list(Bytes& cursor);

bool is_valid_utf8(Bytes b);

// Two u64 values as two consecutive VInts.
struct VIntPair {
    uint64_t first = 0;
    uint64_t second = 0;
    IoResult<void> serialize(Writer& out) const;
    static IoResult<VIntPair> deserialize(Bytes& cursor);
};

}  // namespace lumidex::common
