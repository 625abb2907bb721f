/*
 * Encodes and decodes the integers, strings and lists of the engine's byte format. Writers pass
 * finished bytes to a Writer or append them to a vector, while readers shrink the caller's Bytes
 * cursor from the front. The larger codes are built from the small ones: a string, byte array or
 * list is a VInt length or count followed by its payload, so a change to one side needs the same
 * change on the other. Fixed-width values and payloads are cut off by take(), which does their
 * bounds check.
 */
#include "lumidex/common/binary.h"

#include <cstring>

#include "base/utf8.h"

namespace lumidex::common {

namespace {

IoError vint_eof() { return invalid_data("Reach end of buffer while reading VInt"); }

}  // namespace

namespace vint {

// Emits seven bits at a time until the rest fits in one group. For 300, 300 & 0x7F gives 0x2C,
// then 300 >> 7 = 2 goes out as 0x82. Zero skips the loop and still takes one byte, 0x80. Ten
// bytes are enough because 64 bits make at most ten groups.
size_t serialize_into_buffer(uint64_t value, uint8_t buf[10]) {
    size_t n = 0;
    while (value >= 128) {
        buf[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(value | 0x80);
    return n;
}

IoResult<void> serialize(uint64_t value, Writer& out) {
    uint8_t buf[10];
    size_t n = serialize_into_buffer(value, buf);
    return out.write_all(buf, n);
}

void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
    uint8_t buf[10];
    size_t n = serialize_into_buffer(value, buf);
    out.insert(out.end(), buf, buf + n);
}

IoResult<uint64_t> deserialize(Bytes& cursor) {
    uint64_t result = 0;
    unsigned shift = 0;
    size_t i = 0;
    for (; i < cursor.size(); ++i) {
        uint8_t b = cursor[i];
        // The modulo keeps the shift amount below 64 when more than ten bytes come before the stop
        // mark; a shift by 64 or more is undefined in C++.
        result |= static_cast<uint64_t>(b & 0x7F) << (shift % 64);
        shift += 7;
        if (b & 0x80) {
            cursor = cursor.subspan(i + 1);
            return result;
        }
    }
    cursor = cursor.subspan(cursor.size());
    return vellora::err(vint_eof());
}

std::pair<std::array<uint8_t, 5>, size_t> serialize_u32(uint32_t value) {
    std::array<uint8_t, 5> buf{};
    size_t n = 0;
    while (value >= 128) {
        buf[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(value | 0x80);
    return {buf, n};
}

// Finds the stop mark first and assembles the value afterwards, so nothing is consumed until the
// code is known to be complete.
IoResult<uint32_t> read_u32(Bytes& cursor) {
    size_t limit = cursor.size() < 5 ? cursor.size() : 5;
    size_t len = 0;
    for (size_t i = 0; i < limit; ++i) {
        if (cursor[i] & 0x80) {
            len = i + 1;
            break;
        }
    }
    // A found mark gives a len of at least 1, so 0 covers both an empty cursor and a missing mark.
    if (len == 0) return vellora::err(invalid_data("Corrupted data. Invalid VInt 32"));
    // Bytes past len stay zero, which lets the fixed five-term expression below serve every
    // length: 0x2C 0x82 becomes 0x2C | 2 << 7 = 300.
    uint8_t b[5] = {0, 0, 0, 0, 0};
    std::memcpy(b, cursor.data(), len);
    // The stop mark (and anything after it) must not leak into the value.
    b[len - 1] &= 0x7F;
    uint32_t v = static_cast<uint32_t>(b[0] & 0x7F) | static_cast<uint32_t>(b[1] & 0x7F) << 7 |
                 static_cast<uint32_t>(b[2] & 0x7F) << 14 | static_cast<uint32_t>(b[3] & 0x7F) << 21 |
                 static_cast<uint32_t>(b[4]) << 28;
    cursor = cursor.subspan(len);
    return v;
}

IoResult<void> serialize_u128(u128 value, Writer& out) {
    std::vector<uint8_t> buf;
    // 128 bits make at most 19 groups of seven, so the buffer does not grow again.
    buf.reserve(19);
    while (value >= 128) {
        buf.push_back(static_cast<uint8_t>(value & 0x7F));
        value >>= 7;
    }
    buf.push_back(static_cast<uint8_t>(value | 0x80));
    return out.write_all(buf.data(), buf.size());
}

IoResult<u128> deserialize_u128(Bytes& cursor) {
    u128 result = 0;
    unsigned shift = 0;
    for (size_t i = 0; i < cursor.size(); ++i) {
        uint8_t b = cursor[i];
        result |= static_cast<u128>(b & 0x7F) << (shift % 128);
        shift += 7;
        if (b & 0x80) {
            cursor = cursor.subspan(i + 1);
            return result;
        }
    }
    cursor = cursor.subspan(cursor.size());
    return vellora::err(vint_eof());
}

}  // namespace vint

// Building the value from single bytes gives the same result on any host byte order and needs no
// alignment. The caller must provide four readable bytes.
uint32_t load_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t load_u64_le(const uint8_t* p) {
    return static_cast<uint64_t>(load_u32_le(p)) | static_cast<uint64_t>(load_u32_le(p + 4)) << 32;
}

void store_u32_le(uint32_t v, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void store_u64_le(uint64_t v, uint8_t* p) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

// Splits n bytes off the front and returns a view into the same memory, not a copy. A short cursor
// is emptied before the error is returned, so a later read cannot resume in the middle of a value.
IoResult<Bytes> take(Bytes& cursor, size_t n) {
    if (cursor.size() < n) {
        cursor = cursor.subspan(cursor.size());
        return vellora::err(unexpected_eof());
    }
    Bytes head = cursor.first(n);
    cursor = cursor.subspan(n);
    return head;
}

}  // namespace

IoResult<uint8_t> read_u8(Bytes& cursor) {
    VL_TRY_ASSIGN(Bytes b, take(cursor, 1));
    return b[0];
}

IoResult<bool> read_bool(Bytes& cursor) {
    VL_TRY_ASSIGN(uint8_t v, read_u8(cursor));
    // The byte has already been consumed when a value other than 0 or 1 is rejected.
    if (v > 1) return vellora::err(invalid_data("invalid bool value on deserialization, data corrupted"));
    return v == 1;
}

IoResult<uint32_t> read_u32(Bytes& cursor) {
    VL_TRY_ASSIGN(Bytes b, take(cursor, 4));
    return load_u32_le(b.data());
}

IoResult<uint64_t> read_u64(Bytes& cursor) {
    VL_TRY_ASSIGN(Bytes b, take(cursor, 8));
    return load_u64_le(b.data());
}

IoResult<void> write_u8(uint8_t v, Writer& out) { return out.write_all(&v, 1); }
IoResult<void> write_bool(bool v, Writer& out) { return write_u8(v ? 1 : 0, out); }

IoResult<void> write_u32(uint32_t v, Writer& out) {
    uint8_t b[4];
    store_u32_le(v, b);
    return out.write_all(b, 4);
}

IoResult<void> write_u64(uint64_t v, Writer& out) {
    uint8_t b[8];
    store_u64_le(v, b);
    return out.write_all(b, 8);
}

// The stored length counts bytes, not characters.
IoResult<void> write_string(std::string_view s, Writer& out) { return write_byte_array(as_bytes(s), out); }

IoResult<std::string> read_string(Bytes& cursor) {
    VL_TRY_ASSIGN(uint64_t len, vint::deserialize(cursor));
    // The length is compared in 64 bits before it is narrowed to size_t. One byte more than
    // remains is enough to make take() fail: a length of 5 over 3 remaining bytes asks for 4.
    VL_TRY_ASSIGN(Bytes b, take(cursor, len > cursor.size() ? cursor.size() + 1 : static_cast<size_t>(len)));
    if (!is_valid_utf8(b)) return vellora::err(invalid_data("stream did not contain valid UTF-8"));
    return std::string(as_text(b));
}

IoResult<void> write_byte_array(Bytes b, Writer& out) {
    VL_TRY(vint::serialize(b.size(), out));
    return out.write_all(b.data(), b.size());
}

IoResult<std::vector<uint8_t>> read_byte_array(Bytes& cursor) {
    VL_TRY_ASSIGN(uint64_t len, vint::deserialize(cursor));
    // Clamped as in read_string; take() has accepted the length before the copy below allocates.
    VL_TRY_ASSIGN(Bytes b, take(cursor, len > cursor.size() ? cursor.size() + 1 : static_cast<size_t>(len)));
    return std::vector<uint8_t>(b.begin(), b.end());
}

IoResult<void> write_u64_list(const std::vector<uint64_t>& values, CountingWriter& out) {
    VL_TRY(vint::serialize(values.size(), out));
    for (uint64_t v : values) VL_TRY(vint::serialize(v, out));
    return {};
}

IoResult<std::vector<uint64_t>> read_u64_list(Bytes& cursor) {
    VL_TRY_ASSIGN(uint64_t count, vint::deserialize(cursor));
    std::vector<uint64_t> values;
    // Every element takes at least one byte: the remaining bytes bound the list.
    values.reserve(count < cursor.size() ? static_cast<size_t>(count) : cursor.size());
    // A count larger than the data ends at the first VInt that fails, and the values read so far
    // are dropped.
    for (uint64_t i = 0; i < count; ++i) {
        VL_TRY_ASSIGN(uint64_t v, vint::deserialize(cursor));
        values.push_back(v);
    }
    return values;
}

bool is_valid_utf8(Bytes b) { return vellora::utf8::is_valid(as_text(b)); }

IoResult<void> VIntPair::serialize(Writer& out) const {
    // The order is part of the format, because deserialize tells the two values apart by position
    // alone.
    VL_TRY(vint::serialize(first, out));
    return vint::serialize(second, out);
}

IoResult<VIntPair> VIntPair::deserialize(Bytes& cursor) {
    VIntPair p;
    VL_TRY_ASSIGN(p.first, vint::deserialize(cursor));
    VL_TRY_ASSIGN(p.second, vint::deserialize(cursor));
    return p;
}

}  // namespace lumidex::common
