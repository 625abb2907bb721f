/*
 * Checks how values are split into ranges and coded, and that stored bytes read back. The helper
 * writes a column to memory and the tests reopen those bytes, so writer and reader are tested
 * together. Ranges and codes are taken from a trained encoder instead, because the opened column
 * doesn't show them. The last test changes stored bytes and expects the open to fail.
 */
#include "lumidex/columnar/compact_space.h"

#include <gtest/gtest.h>

namespace lumidex::columnar {
namespace {

constexpr u128 kMax = ~static_cast<u128>(0);

std::vector<uint8_t> compact_space_write(const std::vector<u128>& v) {
    std::vector<uint8_t> out;
    common::VecWriter w(out);
    EXPECT_TRUE(serialize_u128_column_values(U128VecSource(v), w).ok());
    return out;
}

TEST(CompactSpace, RangesAndWidths) {
    struct Case {
        // A blank costs 36 bits. The first case would save 7 bits on 4 values, 28 in all, and
        // keeps one range; the second saves 7 on 6, which is 42, and splits. The gap between 5 and
        // 8 is too small for a blank, and an empty column still gets the range 0..0.
        std::vector<u128> values;
        std::vector<std::pair<u128, u128>> ranges;
        uint8_t num_bits;
    } cases[] = {
        {{10, 11, 12, 1000}, {{10, 1000}}, 10},
        {{10, 11, 12, 1000, 1000, 1000}, {{10, 12}, {1000, 1000}}, 3},
        {{0, kMax}, {{0, 0}, {kMax, kMax}}, 2},
        {{5, 8}, {{5, 8}}, 3},
        {{42, 42, 42}, {{42, 42}}, 1},
        {{}, {{0, 0}}, 1},
    };
    for (const auto& c : cases) {
        auto enc = CompactSpaceEncoder::train_from(U128VecSource(c.values));
        ASSERT_EQ(enc.space.ranges.size(), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_TRUE(enc.space.ranges[i].start == c.ranges[i].first);
            EXPECT_TRUE(enc.space.ranges[i].end == c.ranges[i].second);
        }
        EXPECT_EQ(enc.num_bits, c.num_bits);
        auto col = open_u128_column_values(OwnedBytes(compact_space_write(c.values)));
        ASSERT_TRUE(col.ok()) << col.error().message;
        ASSERT_EQ((*col)->num_values(), c.values.size());
        for (uint32_t r = 0; r < c.values.size(); ++r) {
            EXPECT_TRUE((*col)->get_val(r) == c.values[r]);
            auto be = u128_to_be_bytes(c.values[r]);
            EXPECT_TRUE(u128_from_be_bytes(be) == c.values[r]);
        }
    }
    auto cut = CompactSpaceEncoder::train_from(U128VecSource(std::vector<u128>{10, 11, 12, 1000, 1000, 1000}));
    EXPECT_EQ(cut.space.to_compact(10).code, 1u);
    EXPECT_EQ(cut.space.to_compact(12).code, 3u);
    EXPECT_EQ(cut.space.to_compact(1000).code, 4u);
}

TEST(CompactSpace, EmptyColumnFooter) {
    // The footer is eight zero bytes and one byte each for min, max, count, width, range count,
    // gap and length.
    auto bytes = compact_space_write({});
    // VInt 0, code 1, no codes, 15 footer bytes, the length.
    ASSERT_EQ(bytes.size(), 2u + 15 + 4);
    EXPECT_EQ(common::load_u32_le(bytes.data() + bytes.size() - 4), 15u);
    // The form without ranges reads as an empty column too.
    std::vector<uint8_t> no_ranges = {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x01, 0x80, 13, 0, 0, 0};
    auto col = open_u128_column_values(OwnedBytes(no_ranges));
    ASSERT_TRUE(col.ok()) << col.error().message;
    EXPECT_EQ((*col)->num_values(), 0u);
}

TEST(CompactSpace, BigEndianAddresses) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    EXPECT_TRUE(u128_from_be_bytes(one) == 1);
    EXPECT_EQ(u128_to_be_bytes(static_cast<u128>(0x20010DB8) << 96)[0], 0x20);
}

TEST(CompactSpace, ValueRangeScans) {
    // The ranges are 7..12 (codes 1 to 6), 1000 (code 7) and 5000000 (code 8), so 13..1000 turns
    // into codes 7 to 7, which are rows 3 to 5.
    std::vector<u128> v = {10, 11, 12, 1000, 1000, 1000, 5000000, 7};
    auto col = open_u128_column_values(OwnedBytes(compact_space_write(v)));
    ASSERT_TRUE(col.ok());
    struct Case {
        u128 lo, hi;
        std::vector<uint32_t> rows;
    } cases[] = {
        {13, 999, {}},                 // inside a blank
        {13, 1000, {3, 4, 5}},         // from a blank up to a covered value
        {0, kMax, {0, 1, 2, 3, 4, 5, 6, 7}},
        {11, 11, {1}},
        {20, 10, {}},
    };
    for (const auto& c : cases) {
        // The end of 100 is past the 8 rows and is cut to the row count.
        std::vector<uint32_t> rows;
        (*col)->row_ids_in_value_range(c.lo, c.hi, 0, 100, rows);
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(CompactSpace, WidelySpreadValuesStillFit) {
    // Three values too few to pay for their blanks: the space is still cut
    // to 64-bit codes instead of overflowing them.
    std::vector<u128> v = {0, static_cast<u128>(1) << 70, static_cast<u128>(1) << 100};
    // Cutting 2^70+1..2^100-1 takes the width from 101 to 71 bits and saves 90 over three values;
    // cutting 1..2^70-1 takes it to 2 and saves 207. Both beat 36, which leaves codes 1, 2 and 3.
    auto col = open_u128_column_values(OwnedBytes(compact_space_write(v)));
    ASSERT_TRUE(col.ok()) << col.error().message;
    for (uint32_t r = 0; r < v.size(); ++r) EXPECT_TRUE((*col)->get_val(r) == v[r]);
}

TEST(CompactSpace, DamagedPayloads) {
    auto good = compact_space_write({10, 11, 12, 1000});
    auto with_code = good;
    // Byte 0 is the count and byte 1 the layout code.
    with_code[1] = 2;
    auto r = open_u128_column_values(OwnedBytes(with_code));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Unknown code `2.`");
    EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidData);
    auto long_footer = good;
    common::store_u32_le(1000, long_footer.data() + long_footer.size() - 4);
    EXPECT_FALSE(open_u128_column_values(OwnedBytes(long_footer)).ok());
    // A code of 0 lies below the first range.
    std::vector<u128> one = {5};
    auto zero = compact_space_write(one);
    // Byte 2 holds the column's only code, a 1 stored in one bit.
    zero[2] = 0;
    EXPECT_FALSE(open_u128_column_values(OwnedBytes(zero)).ok());
    EXPECT_FALSE(open_u128_column_values(OwnedBytes(std::vector<uint8_t>{0x80})).ok());
}

}  // namespace
}  // namespace lumidex::columnar
