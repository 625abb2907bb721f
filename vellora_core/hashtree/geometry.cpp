/*
 * Turns a record's kind and id into a leaf id, and the leaf id into a place in the tree. The leaf
 * id's bytes are hashed to a segment, the segment maps to a node on the lowest level, and from
 * there parent_node climbs one level per call until level 0. The functions share no state, so a
 * result depends on the arguments alone.
 */
#include "vellora_core/hashtree/geometry.h"

#include <cstdlib>

namespace vellora::core::hashtree {

std::string BucketId::debug() const {
    return "BucketId(" + std::to_string(level) + ", " + std::to_string(bucket) + ")";
}

std::string NodeId::debug() const {
    return "NodeId(" + std::to_string(level) + ", " + std::to_string(bucket) + ", " + std::to_string(index) + ")";
}

// The byte order is part of the tree's shape, because these bytes choose the segment. Kind 3 with
// id 258 gives 00 03, six zero bytes, then 01 02.
LeafId leaf_id(std::uint16_t kind, std::int64_t id) {
    LeafId out{};
    out[0] = static_cast<std::uint8_t>(kind >> 8);
    out[1] = static_cast<std::uint8_t>(kind);
    const auto u = static_cast<std::uint64_t>(id);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
    return out;
}

Bytes leaf_bytes(const LeafId& id) { return Bytes(id.begin(), id.end()); }

// Inverse of leaf_id; the cast back to signed restores negative ids.
SyncElement sync_element(const std::uint8_t* b) {
    SyncElement e;
    e.kind = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | b[2 + i];
    e.id = static_cast<std::int64_t>(u);
    return e;
}

namespace {
// Needs r from 1 to 31, since a shift by 32 is undefined; the callers pass 13 and 15.
std::uint32_t ht_rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

std::uint32_t murmur3_x86_32(const std::uint8_t* data, std::size_t len, std::uint32_t seed) {
    constexpr std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    std::uint32_t h = seed;
    const std::size_t blocks = len / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint8_t* p = data + 4 * i;
        // Assembled byte by byte as little-endian, so the result does not depend on the machine's
        // byte order or on alignment.
        std::uint32_t k = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        k *= c1;
        k = ht_rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = ht_rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const std::uint8_t* tail = data + 4 * blocks;
    std::uint32_t k = 0;
    // Takes the one to three bytes left after the blocks. A 10-byte leaf id has two blocks and
    // enters at case 2; a multiple of four enters nowhere.
    switch (len & 3) {
        case 3: k ^= static_cast<std::uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k ^= static_cast<std::uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = ht_rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    h ^= static_cast<std::uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

std::uint32_t segment_of(const std::uint8_t* leaf, std::size_t len) { return murmur3_x86_32(leaf, len, 0) % kSegments; }

// Segment 255 is NodeId(2, 7, 31): 255 / 32 is 7, remainder 31.
NodeId segment_node(std::uint32_t segment) { return NodeId{kLevels - 1, segment / kWidth, segment % kWidth}; }

NodeId parent_node(BucketId b) {
    // Level is unsigned, so going on would wrap 0 - 1 to a huge level.
    if (b.level == 0) std::abort();  // the root has no parent
    return NodeId{b.level - 1, b.bucket / kWidth, b.bucket % kWidth};
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

namespace {
int ht_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Clears out first. A bad digit leaves the bytes decoded before it, so use out only after true;
// empty text succeeds with no bytes.
bool from_hex(std::string_view text, Bytes& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = ht_hex_digit(text[i]), lo = ht_hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace vellora::core::hashtree
