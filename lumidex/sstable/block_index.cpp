/*
 * Builds, stores, reads back and searches the list of blocks that tells a table reader which byte
 * range can hold a key or an ordinal. On the writing side a block is appended with its last key,
 * that key is shortened once the next one is known, and the finished list is serialized as CBOR.
 * Loading goes the other way through decode_block, and the lookups on the result are binary
 * searches. They depend on keys and ordinals rising from block to block, which loading does not
 * check; Dictionary::open does.
 */
#include "lumidex/sstable/block_index.h"

#include <algorithm>
#include <cstring>

#include "lumidex/common/cbor.h"

namespace lumidex::sstable {

namespace cbor = common::cbor;

int compare_keys(Bytes a, Bytes b) {
    size_t n = std::min(a.size(), b.size());
    // The zero test keeps memcmp from getting the null pointer an empty span may hold. memcmp
    // compares bytes as unsigned, so 0xFF sorts above 0x61.
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    // With equal shared bytes the shorter key comes first: "ab" < "abc".
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::optional<BlockAddr> SSTableIndex::get_block(size_t i) const {
    if (i >= blocks_.size()) return std::nullopt;
    return blocks_[i].block_addr;
}

std::optional<size_t> SSTableIndex::locate_with_key(Bytes key) const {
    // First block whose bound is not below the key: with bounds c, f, k the key g gives block 2. A
    // bound may be larger than the last stored key, so the block is a candidate, not proof that
    // the key exists.
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key, [](const BlockMeta& m, Bytes k) {
        return compare_keys(Bytes(m.last_key_or_greater), k) < 0;
    });
    if (it == blocks_.end()) return std::nullopt;
    return static_cast<size_t>(it - blocks_.begin());
}

std::optional<BlockAddr> SSTableIndex::get_block_with_key(Bytes key) const {
    auto i = locate_with_key(key);
    if (!i) return std::nullopt;
    return blocks_[*i].block_addr;
}

std::optional<size_t> SSTableIndex::locate_with_ord(uint64_t ord) const {
    if (blocks_.empty()) return std::nullopt;
    // Finds the first block starting after ord and steps back one. With first ordinals 0, 5, 9,
    // ord 4 gives block 0 and ord 5 block 1. An ord past the last term still gives the last block,
    // as the index has no term count.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ord,
                               [](uint64_t o, const BlockMeta& m) { return o < m.block_addr.first_ordinal; });
    // Keeps the subtraction below from wrapping when even the first block starts above ord.
    if (it == blocks_.begin()) return size_t{0};
    return static_cast<size_t>(it - blocks_.begin()) - 1;
}

std::optional<BlockAddr> SSTableIndex::get_block_with_ord(uint64_t ord) const {
    auto i = locate_with_ord(ord);
    if (!i) return std::nullopt;
    return blocks_[*i].block_addr;
}

void SSTableIndexBuilder::add_block(Bytes last_key, uint64_t start, uint64_t end, uint64_t first_ordinal) {
    blocks_.push_back(BlockMeta{std::vector<uint8_t>(last_key.begin(), last_key.end()), {start, end, first_ordinal}});
}

// Replaces left with a string that is no smaller, often shorter, and still below right, so it can
// part two blocks. Against "abz", "abcdef" shares two bytes, keeps c, raises d to e and is cut to
// "abce".
void shorten_key(std::vector<uint8_t>& left, Bytes right) {
    if (!(compare_keys(Bytes(left), right) < 0)) common::panic("assertion failed: &left[..] < right");
    size_t p = 0;
    while (p < left.size() && p < right.size() && left[p] == right[p]) ++p;
    // left is a proper prefix of right; cutting it would fall below the block's last key.
    if (p == left.size()) return;
    // Byte p is left alone because it already puts left below right, and raising it could reach
    // right's byte. A 0xFF would wrap to 0, so it is passed over; if nothing after p can be
    // raised, left stays as it is.
    for (size_t i = p + 1; i < left.size(); ++i) {
        if (left[i] != 0xFF) {
            ++left[i];
            left.resize(i + 1);
            return;
        }
    }
}

// Has to run before the next add_block, since it works on the newest entry.
void SSTableIndexBuilder::shorten_last_block_key_given_next_key(Bytes next_key) {
    if (blocks_.empty()) return;
    shorten_key(blocks_.back().last_key_or_greater, next_key);
}

std::vector<uint8_t> SSTableIndexBuilder::serialize() const {
    std::vector<uint8_t> out;
    cbor::write_head(cbor::Major::Map, 1, out);
    cbor::write_text("blocks", out);
    cbor::write_head(cbor::Major::Array, blocks_.size(), out);
    for (const BlockMeta& m : blocks_) {
        cbor::write_head(cbor::Major::Map, 2, out);
        cbor::write_text("last_key_or_greater", out);
        // A key is stored as an array of numbers, not a byte string, so bytes from 24 up take two
        // bytes each: 0x61 becomes 18 61.
        cbor::write_head(cbor::Major::Array, m.last_key_or_greater.size(), out);
        for (uint8_t b : m.last_key_or_greater) cbor::write_unsigned(b, out);
        cbor::write_text("block_addr", out);
        cbor::write_head(cbor::Major::Map, 2, out);
        cbor::write_text("byte_range", out);
        cbor::write_head(cbor::Major::Map, 2, out);
        cbor::write_text("start", out);
        cbor::write_unsigned(m.block_addr.start, out);
        cbor::write_text("end", out);
        cbor::write_unsigned(m.block_addr.end, out);
        cbor::write_text("first_ordinal", out);
        cbor::write_unsigned(m.block_addr.first_ordinal, out);
    }
    return out;
}

namespace {

IoResult<void> fail(const std::string& cause) {
    return vellora::err(common::invalid_data("invalid block index: " + cause));
}

// Walks a map: calls `on(key, value)` for every entry; keys must be strings.
template <class F>
IoResult<void> each_entry(const cbor::Value& map, const char* what, F&& on) {
    if (map.type != cbor::Value::Type::Map) return fail(std::string(what) + " is not a map");
    for (size_t i = 0; i < map.keys.size(); ++i) {
        if (!map.keys[i].is_key_string()) return fail(std::string("key of ") + what + " is not a string");
        VL_TRY(on(map.keys[i].data, map.values[i]));
    }
    return {};
}

IoResult<uint64_t> as_u64(const cbor::Value& v, const char* what) {
    if (v.type != cbor::Value::Type::Unsigned) {
        VL_TRY(fail(std::string(what) + " is not an unsigned integer"));
    }
    return v.number;
}

// Fields may come in any order, so the flags record which were seen: a second copy is refused at
// once, a gap after the walk. Unknown fields are ignored in the block and in block_addr but
// refused in byte_range.
IoResult<BlockMeta> decode_block(const cbor::Value& item) {
    BlockMeta meta;
    bool have_key = false, have_addr = false;
    VL_TRY(each_entry(item, "block", [&](const std::string& k, const cbor::Value& v) -> IoResult<void> {
        if (k == "last_key_or_greater") {
            if (have_key) return fail("repeated last_key_or_greater");
            have_key = true;
            if (v.type != cbor::Value::Type::Array) return fail("last_key_or_greater is not an array");
            meta.last_key_or_greater.reserve(v.items.size());
            for (const cbor::Value& e : v.items) {
                if (e.type != cbor::Value::Type::Unsigned || e.number > 255) return fail("key byte out of range");
                meta.last_key_or_greater.push_back(static_cast<uint8_t>(e.number));
            }
        } else if (k == "block_addr") {
            if (have_addr) return fail("repeated block_addr");
            have_addr = true;
            bool have_range = false, have_ord = false;
            VL_TRY(each_entry(v, "block_addr", [&](const std::string& k2, const cbor::Value& v2) -> IoResult<void> {
                if (k2 == "byte_range") {
                    if (have_range) return fail("repeated byte_range");
                    have_range = true;
                    bool have_start = false, have_end = false;
                    VL_TRY(each_entry(v2, "byte_range", [&](const std::string& k3, const cbor::Value& v3) -> IoResult<void> {
                        if (k3 == "start") {
                            if (have_start) return fail("repeated start");
                            have_start = true;
                            VL_TRY_ASSIGN(meta.block_addr.start, as_u64(v3, "start"));
                        } else if (k3 == "end") {
                            if (have_end) return fail("repeated end");
                            have_end = true;
                            VL_TRY_ASSIGN(meta.block_addr.end, as_u64(v3, "end"));
                        } else {
                            return fail("unknown field in byte_range: " + k3);
                        }
                        return {};
                    }));
                    if (!have_start || !have_end) return fail("byte_range misses start or end");
                } else if (k2 == "first_ordinal") {
                    if (have_ord) return fail("repeated first_ordinal");
                    have_ord = true;
                    VL_TRY_ASSIGN(meta.block_addr.first_ordinal, as_u64(v2, "first_ordinal"));
                }
                return {};
            }));
            if (!have_range || !have_ord) return fail("block_addr misses byte_range or first_ordinal");
        }
        return {};
    }));
    if (!have_key || !have_addr) return vellora::err(common::invalid_data("invalid block index: block misses a field"));
    return meta;
}

}  // namespace

IoResult<SSTableIndex> SSTableIndex::load(Bytes bytes) {
    VL_TRY_ASSIGN(cbor::Value root, cbor::decode(bytes));
    std::vector<BlockMeta> blocks;
    bool have_blocks = false;
    VL_TRY(each_entry(root, "index", [&](const std::string& k, const cbor::Value& v) -> IoResult<void> {
        if (k != "blocks") return {};
        if (have_blocks) return fail("repeated blocks");
        have_blocks = true;
        if (v.type != cbor::Value::Type::Array) return fail("blocks is not an array");
        blocks.reserve(v.items.size());
        for (const cbor::Value& item : v.items) {
            VL_TRY_ASSIGN(BlockMeta m, decode_block(item));
            blocks.push_back(std::move(m));
        }
        return {};
    }));
    if (!have_blocks) return vellora::err(common::invalid_data("invalid block index: missing blocks"));
    return SSTableIndex(std::move(blocks));
}

}  // namespace lumidex::sstable
