// The fixed shape of the hash tree and the ids of its leaves, buckets and
// nodes. Three levels of 32-wide buckets over 1024 segments; a leaf lands in
// the segment its id hashes to, the same on every machine and in the cloud.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vellora_core/context/syncer_services.h"

namespace vellora::core::hashtree {

inline constexpr std::uint32_t kLevels = 3;
inline constexpr std::uint32_t kWidth = 32;
inline constexpr std::uint32_t kSegments = 1024;

using Bytes = std::vector<std::uint8_t>;

// Kind (2 bytes) then id (8 bytes), both big-endian.
using LeafId = std::array<std::uint8_t, 10>;

struct BucketId {
    std::uint32_t level = 0;
    std::uint32_t bucket = 0;
    friend bool operator==(const BucketId&, const BucketId&) = default;
    friend auto operator<=>(const BucketId&, const BucketId&) = default;
    std::string debug() const;  // BucketId(2, 7)
};

struct NodeId {
    std::uint32_t level = 0;
    std::uint32_t bucket = 0;
    std::size_t index = 0;
    friend bool operator==(const NodeId&, const NodeId&) = default;
    std::string debug() const;  // NodeId(2, 7, 31)
};

LeafId leaf_id(std::uint16_t kind, std::int64_t id);
inline LeafId leaf_id(LeafKind kind, std::int64_t id) { return leaf_id(static_cast<std::uint16_t>(kind), id); }
Bytes leaf_bytes(const LeafId& id);

// A decoded leaf id: the record kind as a number and the record id.
struct SyncElement {
    std::uint16_t kind = 0;
    std::int64_t id = 0;
    friend bool operator==(const SyncElement&, const SyncElement&) = default;
    friend auto operator<=>(const SyncElement&, const SyncElement&) = default;
};
// Reads the first 10 bytes; the caller has checked there are at least 10.
SyncElement sync_element(const std::uint8_t* bytes);

// MurmurHash3, x86 32-bit variant.
std::uint32_t murmur3_x86_32(const std::uint8_t* data, std::size_t len, std::uint32_t seed);
// The segment of a leaf: the hash above with seed 0, modulo 1024.
std::uint32_t segment_of(const std::uint8_t* leaf, std::size_t len);
inline std::uint32_t segment_of(const LeafId& id) { return segment_of(id.data(), id.size()); }

// The node that summarises segment s, and the parent node of a bucket.
NodeId segment_node(std::uint32_t segment);
NodeId parent_node(BucketId bucket);

std::string to_hex(const std::uint8_t* data, std::size_t len);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
// Two digits per byte, either case; false on odd length or any other character.
bool from_hex(std::string_view text, Bytes& out);

}  // namespace vellora::core::hashtree
