#include "lumidex/bitpacker/bitpacker.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "lumidex/bitpacker/block_packer.h"

namespace lumidex::bitpacker {
namespace {

using V = std::vector<uint8_t>;

V pack(const std::vector<uint64_t>& values, uint8_t width) {
    V out;
    common::VecWriter w(out);
    BitPacker p;
    for (uint64_t v : values) EXPECT_TRUE(p.write(v, width, w).ok());
    EXPECT_TRUE(p.close(w).ok());
    return out;
}

TEST(BitPacker, SmallStreamsHaveNoPadding) {
    V b = pack({1, 2, 3}, 2);
    EXPECT_EQ(b, V{0x39});
    EXPECT_EQ(BitUnpacker(2).get(2, b), 3u);

    std::vector<uint64_t> five = {8191, 1, 4096, 77, 5000};
    V p13 = pack(five, 13);
    EXPECT_EQ(p13.size(), 9u);
    BitUnpacker u13(13);
    for (size_t i = 0; i < five.size(); ++i) EXPECT_EQ(u13.get(i, p13), five[i]) << i;

    EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
    EXPECT_EQ(BitUnpacker(0).get(1000, {}), 0u);

    std::vector<uint64_t> wide = {~0ULL, 1, 1ULL << 63};
    V p64 = pack(wide, 64);
    EXPECT_EQ(p64.size(), 24u);
    for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(BitUnpacker(64).get(i, p64), wide[i]);
}

TEST(BitPacker, EveryWidthRoundTrips) {
    std::mt19937_64 rng(7);
    for (uint8_t w : {1, 3, 7, 8, 9, 17, 31, 32, 33, 55, 56, 64}) {
        uint64_t mask = w == 64 ? ~0ULL : (1ULL << w) - 1;
        std::vector<uint64_t> vals(77);
        for (auto& v : vals) v = rng() & mask;
        V b = pack(vals, w);
        EXPECT_EQ(b.size(), (vals.size() * w + 7) / 8);
        BitUnpacker u(w);
        for (size_t i = 0; i < vals.size(); ++i) ASSERT_EQ(u.get(i, b), vals[i]) << int(w) << " " << i;
    }
}

TEST(BitPacker, ComputeNumBits) {
    const std::pair<uint64_t, uint8_t> cases[] = {
        {0, 0}, {1, 1}, {255, 8}, {256, 9}, {(1ULL << 56) - 1, 56}, {1ULL << 56, 64}, {~0ULL, 64}};
    for (auto [v, w] : cases) EXPECT_EQ(compute_num_bits(v), w) << v;
}

TEST(BitPacker, UnpackerRefusesWidthsItCannotRead) {
    for (uint8_t w : {57, 63, 65, 200}) {
        try {
            BitUnpacker u(w);
            ADD_FAILURE() << int(w);
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
        }
        auto r = BitUnpacker::from_stored(w);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidData);
    }
    EXPECT_TRUE(BitUnpacker::from_stored(56).ok());
}

TEST(BitPacker, AddressesDoNotWrapPast32Bits) {
    // Index 2^27 at width 32 addresses bit 2^32; with a 32-bit address it would
    // read index 0. Past the data it reads zero instead of out of bounds.
    V data(8, 0xFF);
    EXPECT_EQ(BitUnpacker(32).get(uint64_t{1} << 27, data), 0u);
    EXPECT_EQ(BitUnpacker(32).get(0, data), 0xFFFFFFFFu);
}

TEST(BlockPacker, FourLaneLayoutBytes) {
    uint32_t in[128];
    for (uint32_t i = 0; i < 128; ++i) in[i] = i;
    EXPECT_EQ(BlockPacker::num_bits(in), 7);
    const V head = {0x00, 0x02, 0x82, 0x01, 0x81, 0x42, 0xA2, 0x11, 0x02, 0x83, 0xC2, 0x21, 0x83, 0xC3, 0xE2, 0x31};
    std::vector<const BlockPackerOps*> paths = {&scalar_block_ops()};
    if (sse2_block_ops()) paths.push_back(sse2_block_ops());
    for (const BlockPackerOps* ops : paths) {
        uint8_t out[16 * 32];
        ASSERT_EQ(ops->compress(in, out, 7), 112u);
        EXPECT_EQ(V(out, out + 16), head);
        uint32_t back[128];
        ASSERT_EQ(ops->decompress(out, back, 7), 112u);
        for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(back[i], i);
        // Sorted from 0: every delta is 1 (width 1), from start 0.
        EXPECT_EQ(BlockPacker::num_bits_sorted(0, in), 1);
        uint8_t s[16];
        ASSERT_EQ(ops->compress_sorted(0, in, s, 1), 16u);
        EXPECT_EQ(s[0], 0xFE) << "value 0 has delta 0, the rest delta 1";
        uint32_t sb[128];
        ops->decompress_sorted(0, s, sb, 1);
        for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(sb[i], i);
    }
}

TEST(BlockPacker, SimdAndScalarAgreeAtEveryWidth) {
    const BlockPackerOps* simd = sse2_block_ops();
    if (!simd) GTEST_SKIP() << "no SSE2";
    const BlockPackerOps& ref = scalar_block_ops();
    std::mt19937 rng(11);
    for (uint8_t b = 0; b <= 32; ++b) {
        for (int round = 0; round < 3; ++round) {
            uint32_t mask = b == 32 ? 0xFFFFFFFFu : (1u << b) - 1;
            uint32_t in[128];
            for (auto& v : in) v = rng() & mask;
            uint8_t o1[512], o2[512];
            std::fill(o1, o1 + 512, 0xAA);
            std::fill(o2, o2 + 512, 0xAA);
            ASSERT_EQ(ref.compress(in, o1, b), 16u * b);
            ASSERT_EQ(simd->compress(in, o2, b), 16u * b);
            ASSERT_EQ(V(o1, o1 + 512), V(o2, o2 + 512)) << "width " << int(b);
            uint32_t u1[128], u2[128];
            ref.decompress(o1, u1, b);
            simd->decompress(o1, u2, b);
            for (int i = 0; i < 128; ++i) {
                ASSERT_EQ(u1[i], in[i]) << int(b);
                ASSERT_EQ(u2[i], in[i]) << int(b);
            }
            // Sorted: increasing values (wrapping deltas of at most b bits).
            uint32_t start = rng(), sorted[128], acc = start;
            for (auto& v : sorted) v = acc += rng() & mask;
            uint8_t s1[512], s2[512];
            ASSERT_EQ(BlockPacker::num_bits_sorted(start, sorted) <= b, true);
            ref.compress_sorted(start, sorted, s1, b);
            simd->compress_sorted(start, sorted, s2, b);
            ASSERT_EQ(V(s1, s1 + 16 * b), V(s2, s2 + 16 * b)) << "sorted width " << int(b);
            ref.decompress_sorted(start, s1, u1, b);
            simd->decompress_sorted(start, s1, u2, b);
            for (int i = 0; i < 128; ++i) {
                ASSERT_EQ(u1[i], sorted[i]);
                ASSERT_EQ(u2[i], sorted[i]);
            }
        }
    }
}

TEST(BlockPacker, StoredWidthsAndShortBlocksAreErrors) {
    uint32_t out[128];
    V bytes(16 * 5, 0xFF);
    auto wide = BlockPacker::decompress_checked(bytes, out, 33);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().kind, common::IoErrorKind::InvalidData);
    auto cut = BlockPacker::decompress_checked(common::Bytes(bytes).first(79), out, 5);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, common::IoErrorKind::UnexpectedEof);
    auto ok = BlockPacker::decompress_checked(bytes, out, 5);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(out[127], 31u);
}

}  // namespace
}  // namespace lumidex::bitpacker
