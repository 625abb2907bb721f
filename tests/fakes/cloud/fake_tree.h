// The fake cloud's own hash tree over its records, computed by the byte rules
// the cloud uses, in code written for the fake (its own segment hash, leaf
// bytes and metadata walk), so that the client's tree is checked against an
// independent one. Only /hashtree/update recomputes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/codec/value.h"

namespace vellora::fakes {

// One record as the tree sees it: the leaf kind (0 entry, 1 folder, 2 tag
// group, 3 tag), the id, the revision, and the record's JSON (none: deleted).
struct FakeTreeInput {
    std::uint16_t kind = 0;
    std::int64_t id = 0;
    std::int32_t revision = 0;
    std::optional<codec::Value> record;
};

struct FakeTreeLeaf {
    std::string leaf_id;  // 20 hex digits
    std::int32_t revision = 0;
    std::string hash;     // 40 hex digits; 40 zeros for a deleted record
};

class FakeHashTree {
public:
    // Recomputes every leaf and node; leaves planted or flipped by a test are applied last.
    void recompute(const std::vector<FakeTreeInput>& records);
    // 32 hex texts (empty where a node has no hash).
    std::vector<std::string> bucket(std::uint32_t level, std::uint32_t bucket) const;
    std::vector<FakeTreeLeaf> segment(std::uint32_t segment) const;
    std::string root() const;

    // Test controls, kept across recomputations until cleared.
    void flip_leaf(std::uint16_t kind, std::int64_t id);
    void plant_leaf(std::uint16_t kind, std::int64_t id, std::int32_t revision, std::string hash_hex);
    void clear_overrides();

    // The fake's own readings of the rules, exposed for its tests.
    static std::uint32_t segment_of(const std::array<std::uint8_t, 10>& leaf_id);
    static std::array<std::uint8_t, 10> leaf_id(std::uint16_t kind, std::int64_t id);
    static std::string leaf_hash(std::uint16_t kind, const codec::Value& record);

private:
    struct Leaf {
        std::array<std::uint8_t, 10> id;
        std::int32_t revision;
        std::string hash;  // raw bytes
    };
    std::map<std::array<std::uint8_t, 10>, Leaf> leaves_;
    std::vector<std::string> level2_ = std::vector<std::string>(1024);
    std::vector<std::string> level1_ = std::vector<std::string>(32);
    std::string root_;
    std::map<std::array<std::uint8_t, 10>, std::optional<Leaf>> overrides_;  // none: flip the computed hash
};

}  // namespace vellora::fakes
