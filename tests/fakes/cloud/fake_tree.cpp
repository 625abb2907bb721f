/*
 * Builds a hash tree over a set of records and answers queries about its nodes in hex. A record is
 * written out as bytes according to its kind and hashed with SHA-1 into a leaf, and a second hash
 * over the ten-byte leaf id places that leaf in one of 1024 segments. Groups of 32 segments form
 * the 32 nodes of level 1, and those form the root. Queries read what the last recompute stored,
 * so a planted or flipped leaf shows up only after the next one.
 */
#include "tests/fakes/cloud/fake_tree.h"

#include <openssl/sha.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vellora::fakes {

namespace {

using codec::Value;

std::string ft_sha1(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<const char*>(d), SHA_DIGEST_LENGTH);
}

std::string ft_hex(const std::string& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Decodes one pair of digits at a time; a lone last digit is ignored, so "abc" gives the single
// byte 0xab.
std::string ft_unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Appends eight bytes, most significant first. Going through the unsigned type makes the shift
// plain for negative values: -1 gives eight 0xff bytes, and 258 ends in 01 02.
void ft_be64(std::string& out, std::int64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(v) >> shift) & 0xff);
}

// Ids come as decimal strings or numbers.
std::optional<std::int64_t> ft_id(const Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    // Text that does not start with a number counts as id 0, not as a missing id.
    if (v->is_string()) return std::strtoll(v->as_string().c_str(), nullptr, 10);
    if (v->is_uint()) return static_cast<std::int64_t>(v->as_uint());
    if (v->is_int()) return v->as_int();
    return std::nullopt;
}

// A missing key, a JSON null and a record that is not an object all give nullptr, so an explicit
// null hashes the same as an absent field.
const Value* ft_get(const Value& rec, const char* key) {
    const Value* v = rec.is_object() ? rec.find(key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
}

void ft_text(std::string& out, const Value& rec, const char* key) {
    if (const Value* v = ft_get(rec, key); v && v->is_string()) out += v->as_string();
}

// Adds eight bytes or none: a stored 0 adds eight zero bytes, while a missing field adds nothing.
void ft_number(std::string& out, const Value& rec, const char* key) {
    if (auto v = ft_id(ft_get(rec, key))) ft_be64(out, *v);
}

// Flattens a value depth first, without type marks, lengths or separators. For {"b":1,"a":"x"} the
// output is a, x, b and then the eight bytes of 1.
void ft_walk(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::Type::null: break;
        case Value::Type::boolean: out += static_cast<char>(v.as_bool() ? 1 : 0); break;
        case Value::Type::uinteger:
            // Values above the signed maximum are clamped to it, as the plain cast would turn them
            // negative.
            ft_be64(out, v.as_uint() > 9223372036854775807ULL ? std::numeric_limits<std::int64_t>::max()
                                                                 : static_cast<std::int64_t>(v.as_uint()));
            break;
        case Value::Type::integer: ft_be64(out, v.as_int()); break;
        case Value::Type::floating: {
            const double d = v.as_float();
            std::int64_t x;
            // Only NaN differs from itself. NaN and values out of range are settled before the
            // cast, because converting them to an integer is undefined.
            if (d != d) {
                x = 0;
            } else if (d >= 9.2233720368547758e18) {
                // The bound is 2^63, one more than the largest int64, so a value equal to it must
                // be clamped too.
                x = std::numeric_limits<std::int64_t>::max();
            } else if (d <= -9.2233720368547758e18) {
                x = std::numeric_limits<std::int64_t>::min();
            } else {
                x = static_cast<std::int64_t>(d);  // truncates toward zero
            }
            ft_be64(out, x);
            break;
        }
        case Value::Type::string: out += v.as_string(); break;
        case Value::Type::array:
            for (const auto& e : v.as_array()) ft_walk(out, e);
            break;
        case Value::Type::object: {
            std::map<std::string, const Value*> sorted;  // std::string compares bytewise; the last of a key wins
            for (const auto& m : v.as_object()) sorted[m.key] = &m.value;
            for (const auto& [k, e] : sorted) {
                out += k;
                ft_walk(out, *e);
            }
            break;
        }
    }
}

}  // namespace

// Puts the kind in two bytes and the id in eight, both big-endian, so the bytewise order of the
// map groups leaves by kind and then sorts non-negative ids by number. Kind 1 with id 258 gives 00
// 01 00 00 00 00 00 00 01 02.
std::array<std::uint8_t, 10> FakeHashTree::leaf_id(std::uint16_t kind, std::int64_t id) {
    std::array<std::uint8_t, 10> out{};
    out[0] = static_cast<std::uint8_t>(kind >> 8);
    out[1] = static_cast<std::uint8_t>(kind & 0xff);
    std::string be;
    ft_be64(be, id);
    std::memcpy(out.data() + 2, be.data(), 8);
    return out;
}

std::uint32_t FakeHashTree::segment_of(const std::array<std::uint8_t, 10>& key) {
    // MurmurHash3 x86 32-bit, seed 0, over the 10 bytes.
    std::uint32_t h = 0;
    // Valid for r from 1 to 31; with 0 the right shift would be by 32, which is undefined.
    auto rot = [](std::uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); };
    auto mix = [&](std::uint32_t k) {
        k *= 0xcc9e2d51u;
        k = rot(k, 15);
        k *= 0x1b873593u;
        return k;
    };
    for (int b = 0; b < 2; ++b) {
        std::uint32_t k;
        std::memcpy(&k, key.data() + 4 * b, 4);  // the machine is little-endian, like the blocks
        h ^= mix(k);
        h = rot(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    // Bytes 8 and 9 are left over after the two four-byte blocks. They are mixed in as a
    // little-endian tail, without the rotate and add that follow a full block.
    h ^= mix(static_cast<std::uint32_t>(key[8]) | (static_cast<std::uint32_t>(key[9]) << 8));
    h ^= 10u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h % 1024;
}

// Joins the fields of the kind in a fixed order and hashes the result. The order is part of the
// hash, so moving one line here can change the leaves of that kind and, through them, the root.
std::string FakeHashTree::leaf_hash(std::uint16_t kind, const Value& r) {
    std::string in;
    switch (kind) {
        case 0:
            ft_number(in, r, "parent_id");
            ft_text(in, r, "name");
            ft_number(in, r, "kind");
            ft_text(in, r, "description");
            ft_text(in, r, "link");
            // Tag ids count in array order, so the same tags in another order give another hash;
            // elements that yield no id are skipped.
            if (const Value* tags = ft_get(r, "tag_ids"); tags && tags->is_array())
                for (const auto& t : tags->as_array())
                    if (auto id = ft_id(&t)) ft_be64(in, *id);
            ft_number(in, r, "rating");
            ft_number(in, r, "size");
            ft_text(in, r, "content_type");
            ft_text(in, r, "content_hash");
            if (const Value* m = ft_get(r, "metadata")) ft_walk(in, *m);
            ft_number(in, r, "ranking");
            ft_text(in, r, "source_path");
            break;
        case 1:
            ft_number(in, r, "ranking");
            ft_text(in, r, "layout");
            break;
        case 2:
            ft_text(in, r, "name");
            ft_text(in, r, "color");
            ft_number(in, r, "ranking");
            break;
        default:
            ft_number(in, r, "group_id");
            ft_text(in, r, "name");
            break;
    }
    return ft_sha1(in);
}

void FakeHashTree::recompute(const std::vector<FakeTreeInput>& records) {
    leaves_.clear();
    for (const auto& r : records) {
        const auto id = leaf_id(r.kind, r.id);
        // A later record with the same kind and id replaces the earlier one. A record without JSON
        // keeps its leaf, with 20 zero bytes as hash.
        leaves_[id] = Leaf{id, r.revision, r.record ? leaf_hash(r.kind, *r.record) : std::string(20, '\0')};
    }
    // Overrides come after all computed leaves and before any node is hashed, so they reach the
    // root. A planted leaf replaces or adds one; a flip does nothing when the id has no leaf.
    for (const auto& [id, o] : overrides_) {
        if (o) {
            leaves_[id] = *o;
        } else if (auto it = leaves_.find(id); it != leaves_.end()) {
            // XOR with a nonzero constant is sure to change the byte. Since the leaves are rebuilt
            // on each run, a second recompute does not flip it back.
            it->second.hash[0] = static_cast<char>(it->second.hash[0] ^ 0x5a);
        }
    }
    std::vector<std::string> concat(1024);
    for (const auto& [id, l] : leaves_) concat[segment_of(id)] += l.hash;  // map order is bytewise id order
    // A segment without leaves gets the SHA-1 of no bytes, so it still adds 20 bytes to its
    // parent.
    for (std::size_t s = 0; s < 1024; ++s) level2_[s] = ft_sha1(concat[s]);
    for (std::size_t b = 0; b < 32; ++b) {
        std::string in;
        // Node b covers segments b * 32 to b * 32 + 31; node 3 covers 96 to 127.
        for (std::size_t i = 0; i < 32; ++i) in += level2_[b * 32 + i];
        level1_[b] = ft_sha1(in);
    }
    std::string in;
    for (const auto& h : level1_) in += h;
    root_ = ft_sha1(in);
}

std::vector<std::string> FakeHashTree::bucket(std::uint32_t level, std::uint32_t b) const {
    std::vector<std::string> out(32);
    // The root is empty until the first recompute, and then there are no nodes to show.
    if (root_.empty()) return {};
    if (level == 0 && b == 0) {
        // The other 31 texts stay empty, as the top level has a single node.
        out[0] = ft_hex(root_);
    } else if (level == 1 && b == 0) {
        for (std::size_t i = 0; i < 32; ++i) out[i] = ft_hex(level1_[i]);
    } else if (level == 2 && b < 32) {
        for (std::size_t i = 0; i < 32; ++i) out[i] = ft_hex(level2_[b * 32 + i]);
    } else {
        return {};
    }
    return out;
}

std::vector<FakeTreeLeaf> FakeHashTree::segment(std::uint32_t s) const {
    std::vector<FakeTreeLeaf> out;
    // Scans all leaves, so the result comes in bytewise id order; a segment number of 1024 or more
    // matches nothing.
    for (const auto& [id, l] : leaves_) {
        if (segment_of(id) != s) continue;
        out.push_back(FakeTreeLeaf{ft_hex(std::string(id.begin(), id.end())), l.revision, ft_hex(l.hash)});
    }
    return out;
}

std::string FakeHashTree::root() const { return ft_hex(root_); }

// Flips and plants share one map entry per leaf id, so the later call for an id replaces the
// earlier one.
void FakeHashTree::flip_leaf(std::uint16_t kind, std::int64_t id) { overrides_[leaf_id(kind, id)] = std::nullopt; }

void FakeHashTree::plant_leaf(std::uint16_t kind, std::int64_t id, std::int32_t revision, std::string hash_hex) {
    const auto key = leaf_id(kind, id);
    overrides_[key] = Leaf{key, revision, ft_unhex(hash_hex)};
}

void FakeHashTree::clear_overrides() { overrides_.clear(); }

}  // namespace vellora::fakes
