/*
 * Pins the stored bytes of the block index and exercises its loading, lookups and key shortening.
 * One serialized index, kOneBlock, serves as the common sample: it is first compared with the
 * builder's output, then wrapped in looser encodings that must load and damaged in ways that must
 * not. A sweep over changed bytes requires that a load either fails with a known error or gives an
 * index whose lookup stays in range.
 */
#include "lumidex/sstable/block_index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lumidex::sstable {
namespace {

using V = std::vector<uint8_t>;

V bytes(std::string_view s) { return V(s.begin(), s.end()); }

// Reads two digits at a time and skips spaces between pairs; a pair must not be split.
V hex(const char* text) {
    V out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Index with one block: last key "ab", byte range 0 to 100, first ordinal 0, as StoredFormBytes
// builds it.
const char* kOneBlock =
    "A1 66 62 6C 6F 63 6B 73 81 A2 73 6C 61 73 74 5F 6B 65 79 5F 6F 72 5F 67 72 65 61 74 65 72 82 18 61 18 62 "
    "6A 62 6C 6F 63 6B 5F 61 64 64 72 A2 6A 62 79 74 65 5F 72 61 6E 67 65 A2 65 73 74 61 72 74 00 63 65 6E 64 "
    "18 64 6D 66 69 72 73 74 5F 6F 72 64 69 6E 61 6C 00";

TEST(BlockIndex, StoredFormBytes) {
    SSTableIndexBuilder b;
    EXPECT_EQ(b.serialize(), hex("A1 66 62 6C 6F 63 6B 73 80"));
    b.add_block(bytes("ab"), 0, 100, 0);
    V out = b.serialize();
    EXPECT_EQ(out.size(), 87u);
    EXPECT_EQ(out, hex(kOneBlock));

    // The JSON library's CBOR writer with members in declaration order agrees.
    SSTableIndexBuilder many;
    // Values sit around the steps of CBOR's integer sizes: 0x17 fits in the head byte and 0x18
    // needs one more, while 300, 70000 and 5'000'000'000 take two, four and eight extra bytes.
    many.add_block(V{0x00, 0x17, 0x18, 0xFF}, 4, 70000, 0);
    many.add_block(V{0x19, 0x20}, 70000, 5'000'000'000ULL, 300);
    // The ordered variant keeps insertion order; the plain one sorts its keys and would put
    // block_addr before last_key_or_greater.
    nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
    for (const BlockMeta& m : many.blocks()) {
        nlohmann::ordered_json range;
        range["start"] = m.block_addr.start;
        range["end"] = m.block_addr.end;
        nlohmann::ordered_json addr;
        addr["byte_range"] = range;
        addr["first_ordinal"] = m.block_addr.first_ordinal;
        nlohmann::ordered_json meta;
        meta["last_key_or_greater"] = m.last_key_or_greater;
        meta["block_addr"] = addr;
        blocks.push_back(meta);
    }
    nlohmann::ordered_json root;
    root["blocks"] = blocks;
    EXPECT_EQ(many.serialize(), nlohmann::ordered_json::to_cbor(root));
    auto back = SSTableIndex::load(many.serialize());
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->num_blocks(), 2u);
    EXPECT_EQ(back->blocks()[0].last_key_or_greater, (V{0x00, 0x17, 0x18, 0xFF}));
    EXPECT_EQ(back->blocks()[1].block_addr, (BlockAddr{70000, 5'000'000'000ULL, 300}));
}

TEST(BlockIndex, LoadIsTolerantWhereADecoderIs) {
    // Tag in front, byte-string keys, an unknown key with a nested value, and
    // indefinite lengths.
    V in = {0xC6, 0xBF, 0x46, 'b', 'l', 'o', 'c', 'k', 's', 0x9F, 0xA3, 0x63, 'x', 'y', 'z', 0x82, 0x01, 0x02};
    V rest = hex(kOneBlock);
    // Reuse the block body of the example: from "last_key_or_greater" on.
    V body(rest.begin() + 10, rest.end());
    // body starts after the ten bytes that the new front replaces: root map head (1), text key
    // blocks (7), array head (1) and block map head (1).
    in.insert(in.end(), body.begin(), body.end());
    // The two breaks close the indefinite array, then the indefinite map.
    in.push_back(0xFF);
    in.push_back(0xFF);
    auto idx = SSTableIndex::load(in);
    ASSERT_TRUE(idx.ok()) << idx.error().message;
    ASSERT_EQ(idx->num_blocks(), 1u);
    EXPECT_EQ(idx->blocks()[0].last_key_or_greater, bytes("ab"));
    EXPECT_EQ(idx->blocks()[0].block_addr, (BlockAddr{0, 100, 0}));
}

TEST(BlockIndex, LoadRefusesDamage) {
    V good = hex(kOneBlock);
    // An extra key in "byte_range": map of 3 with "x": 0.
    V extra = good;
    size_t at = 58;  // the byte_range map head A2
    ASSERT_EQ(extra[at], 0xA2);
    // The entry count grows along with the content, so the CBOR stays well formed and the refusal
    // comes from the unknown field itself.
    extra[at] = 0xA3;
    V add = {0x61, 'x', 0x00};
    extra.insert(extra.begin() + static_cast<ptrdiff_t>(at) + 1, add.begin(), add.end());
    EXPECT_FALSE(SSTableIndex::load(extra).ok());

    V repeated = good;  // "end" renamed to "start": start twice, end missing
    ASSERT_EQ(repeated[66], 0x63);
    // The length in the text head goes from 3 to 5 to match the longer name put in below.
    repeated[66] = 0x65;
    repeated.erase(repeated.begin() + 67, repeated.begin() + 70);
    V st = {'s', 't', 'a', 'r', 't'};
    repeated.insert(repeated.begin() + 67, st.begin(), st.end());
    EXPECT_FALSE(SSTableIndex::load(repeated).ok());

    V big_byte = good;
    big_byte[31] = 0x19;  // key byte head with a 2-byte argument: 0x6118 > 255
    EXPECT_FALSE(SSTableIndex::load(big_byte).ok());

    // No proper prefix may load, the empty one included.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(SSTableIndex::load(V(good.begin(), good.begin() + n)).ok()) << n;
    V text_key = good;
    text_key[1] = 0x66;
    text_key[2] = 0xFF;
    EXPECT_FALSE(SSTableIndex::load(text_key).ok());
}

TEST(BlockIndex, EveryByteChangeLoadsOrFails) {
    SSTableIndexBuilder b;
    b.add_block(bytes("ab"), 0, 100, 0);
    b.add_block(bytes("abd\xff"), 100, 300, 17);
    const V good = b.serialize();
    for (size_t i = 0; i < good.size(); ++i) {
        // 0xFF inverts the whole byte, 0x01 flips its lowest bit, and 0x20 flips the lowest bit of
        // a CBOR head's major type, for example map to array.
        for (uint8_t x : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x20}}) {
            V t = good;
            t[i] ^= x;
            auto idx = SSTableIndex::load(t);
            if (!idx.ok()) {
                // Refused as bad data: the encoding, or the index it spells.
                const std::string& m = idx.error().message;
                EXPECT_EQ(idx.error().kind, common::IoErrorKind::InvalidData) << i << ": " << m;
                EXPECT_TRUE(m.rfind("invalid CBOR: ", 0) == 0 || m.rfind("invalid block index: ", 0) == 0)
                    << i << ": " << m;
                continue;
            }
            // A changed key or address that still reads: lookups stay within the blocks.
            const auto at = idx->locate_with_key(bytes("abc"));
            if (at) {
                EXPECT_LT(*at, idx->num_blocks()) << i;
            }
        }
    }
}

TEST(BlockIndex, Lookups) {
    SSTableIndex empty;
    EXPECT_EQ(empty.get_block(0), std::nullopt);
    EXPECT_EQ(empty.locate_with_key(bytes("a")), std::nullopt);
    EXPECT_EQ(empty.get_block_with_ord(0), std::nullopt);

    SSTableIndex idx({{bytes("c"), {0, 10, 0}}, {bytes("f"), {10, 20, 5}}, {bytes("k"), {20, 30, 9}}});
    EXPECT_EQ(idx.locate_with_key(bytes("c")), std::optional<size_t>(0));
    // Longer than the bound c, hence above it and in the next block.
    EXPECT_EQ(idx.locate_with_key(V{'c', 1}), std::optional<size_t>(1));
    EXPECT_EQ(idx.locate_with_key(bytes("")), std::optional<size_t>(0));
    EXPECT_EQ(idx.locate_with_key(V{'k', 0}), std::nullopt);
    EXPECT_EQ(idx.locate_with_ord(5), std::optional<size_t>(1));
    EXPECT_EQ(idx.locate_with_ord(4), std::optional<size_t>(0));
    EXPECT_EQ(idx.locate_with_ord(1'000'000), std::optional<size_t>(2));
    EXPECT_EQ(idx.get_block_with_key(bytes("g"))->first_ordinal, 9u);
}

TEST(BlockIndex, KeyShortening) {
    // Each row holds left, right and the expected left. The last one passes over 0xFF and raises
    // 0x05 to 0x06; the one before it has just 0xFF after the differing byte and stays whole.
    const std::tuple<V, V, V> cases[] = {
        {bytes("abcdef"), bytes("abz"), bytes("abce")},
        {bytes("abc"), bytes("abd"), bytes("abc")},
        {bytes("ab"), bytes("abz"), bytes("ab")},
        {V{0x61, 0x62, 0xFF, 0xFF}, V{0x61, 0x63}, V{0x61, 0x62, 0xFF, 0xFF}},
        {V{0x61, 0x62, 0xFF, 0x05}, V{0x61, 0x63}, V{0x61, 0x62, 0xFF, 0x06}},
    };
    for (const auto& [left, right, expected] : cases) {
        V l = left;
        shorten_key(l, right);
        EXPECT_EQ(l, expected);
    }
    V same = bytes("ab");
    try {
        shorten_key(same, bytes("ab"));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "assertion failed: &left[..] < right");
    }
}

}  // namespace
}  // namespace lumidex::sstable
