/*
 * Pins down the stored bytes and the read behaviour of the row-to-value index. Cases pass through
 * two helpers: write() serializes an index into a vector, and open() reads it back with the
 * column's value count, after which row lookups are compared with the rows put in. Hand-built byte
 * arrays take the place of write() where the input is damaged or too large to build from a vector.
 */
#include "lumidex/columnar/column_index.h"

#include <gtest/gtest.h>

#include "lumidex/common/binary.h"

namespace lumidex::columnar {
namespace {

// `count` is set only when serialization succeeds, so callers start it at 0. EXPECT is used
// because the ASSERT macros do not compile in a function that returns a value.
std::vector<uint8_t> write(const SerializableColumnIndex& idx, uint32_t* count = nullptr) {
    std::vector<uint8_t> out;
    common::VecWriter w(out);
    auto r = serialize_column_index(idx, w);
    EXPECT_TRUE(r.ok());
    if (count && r.ok()) *count = *r;
    return out;
}

// A failed open is reported here with its message and gives an empty index, so there is no read of
// a value the result does not hold.
ColumnIndex open(std::vector<uint8_t> bytes, uint32_t num_values) {
    auto r = open_column_index(OwnedBytes(std::move(bytes)), num_values);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value() : ColumnIndex::empty();
}

TEST(ColumnIndex, FullIsOneByte) {
    uint32_t n = 0;
    EXPECT_EQ(write(SerializableColumnIndex::full(), &n), std::vector<uint8_t>{0});
    EXPECT_EQ(n, 1u);
    // The single byte carries no row count: a full index takes it from the value count, here 7.
    auto idx = open({0}, 7);
    EXPECT_EQ(idx.num_rows(), 7u);
    EXPECT_EQ(idx.value_row_range(3), (std::pair<uint32_t, uint32_t>{3, 4}));
}

TEST(ColumnIndex, OptionalWithoutRows) {
    auto bytes = write(SerializableColumnIndex::optional({}, 300));
    // 300 = 2 * 128 + 44, stored low seven bits first with the high bit marking the last byte:
    // 0x2C, 0x82. The final two bytes are the block count, 0.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0x2C, 0x82, 0, 0}));
    auto idx = open(bytes, 0);
    EXPECT_EQ(idx.optional().num_non_null_rows(), 0u);
    for (uint32_t r : {0u, 150u, 299u}) EXPECT_FALSE(idx.optional().contains(r));
}

TEST(ColumnIndex, DenseAndSparseBlocks) {
    // Sparse blocks cost two bytes a row, so 5,119 rows take 10,238; from 5,120 rows on, a dense
    // block takes 10,240 whatever its count.
    struct Case {
        uint32_t present;
        size_t payload;
        bool dense;
    } cases[] = {{5119, 10238, false}, {5120, 10240, true}, {65536, 10240, true}};
    for (const auto& c : cases) {
        std::vector<uint32_t> rows;
        // Spread over block 1 (rows 65,536 and up) so block 0 stays empty.
        for (uint32_t i = 0; i < c.present; ++i) rows.push_back(65536 + (c.present == 65536 ? i : i * 12));
        auto bytes = write(SerializableColumnIndex::optional(rows, 2 * 65536));
        size_t header = 1 + 3;  // code and VInt(131072)
        ASSERT_EQ(bytes.size(), header + c.payload + 4 + 2) << c.present;
        // The table entry sits just before the two-byte block count, with the block id in its low
        // 16 bits and the present rows less one in its high 16. Less one lets a full block's
        // 65,536 fit, as 0xFFFF.
        uint32_t entry = common::load_u32_le(bytes.data() + bytes.size() - 6);
        EXPECT_EQ(entry, ((c.present - 1) << 16) | 1u);
        if (c.present == 65536) {
            EXPECT_EQ(entry, 1u | 0xFFFF0000u);
        }
        auto idx = open(bytes, c.present);
        const auto& opt = idx.optional();
        EXPECT_EQ(opt.num_non_null_rows(), c.present);
        EXPECT_EQ(opt.iter_rows(), rows);
        EXPECT_FALSE(opt.contains(5));
        EXPECT_EQ(opt.rank(5), 0u);
        // rank and select invert each other
        for (uint32_t k = 0; k < c.present; k += 97) {
            EXPECT_EQ(opt.select(k), rows[k]);
            EXPECT_EQ(opt.rank(rows[k]), k);
            EXPECT_TRUE(opt.contains(rows[k]));
            EXPECT_EQ(idx.value_row_range(rows[k]), (std::pair<uint32_t, uint32_t>{k, k + 1}));
        }
        // The stride of 97 steps over the last present row, so it is checked apart.
        EXPECT_EQ(opt.select(c.present - 1), rows.back());
    }
}

TEST(ColumnIndex, RankOfAbsentRows) {
    std::vector<uint32_t> rows = {1, 4, 9, 200000};
    auto idx = open(write(SerializableColumnIndex::optional(rows, 200001)), 4);
    EXPECT_EQ(idx.optional().rank(0), 0u);
    EXPECT_EQ(idx.optional().rank(5), 2u);
    // Row 199,999 is in block 3, which starts at row 196,608: its rank must carry the three rows
    // of block 0 across two empty blocks.
    EXPECT_EQ(idx.optional().rank(199999), 3u);
    EXPECT_EQ(idx.value_row_range(8), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(idx.optional().select(3), 200000u);
}

TEST(ColumnIndex, MultivaluedStartOffsets) {
    auto idx = open(write(SerializableColumnIndex::multivalued({0, 2, 3, 3})), 3);
    EXPECT_EQ(idx.cardinality(), Cardinality::Multivalued);
    // Four offsets describe three rows, the last of them empty.
    EXPECT_EQ(idx.num_rows(), 3u);
    EXPECT_EQ(idx.value_row_range(0), (std::pair<uint32_t, uint32_t>{0, 2}));
    EXPECT_EQ(idx.value_row_range(2), (std::pair<uint32_t, uint32_t>{3, 3}));
    // Offsets that do not end at the value count are refused.
    EXPECT_FALSE(open_column_index(OwnedBytes(write(SerializableColumnIndex::multivalued({0, 2, 3, 3}))), 4).ok());
}

// Start offsets stored compactly can stand for billions of rows: opening them
// takes no walk over every offset, and offsets that fall back or run past the
// values read as a shorter range inside the values.
TEST(ColumnIndex, MultivaluedOffsetsAreBoundedWhenRead) {
    // Bitpacked offsets: min 0, gcd 1, amplitude 0, 2^32 - 1 values (no data).
    std::vector<uint8_t> huge{2, 0};
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0}, uint64_t{0xFFFFFFFF}})
        common::vint::serialize_into_vec(v, huge);
    auto idx = open(huge, 0);
    EXPECT_EQ(idx.num_rows(), 0xFFFFFFFEu);
    EXPECT_EQ(idx.value_row_range(123'456'789), (std::pair<uint32_t, uint32_t>{0, 0}));

    // Row 1 would run from 3 back to 1; its start is pulled down to its end, giving (1, 1).
    auto shuffled = open(write(SerializableColumnIndex::multivalued({0, 3, 1, 3})), 3);
    EXPECT_EQ(shuffled.value_row_range(0), (std::pair<uint32_t, uint32_t>{0, 3}));
    EXPECT_EQ(shuffled.value_row_range(1), (std::pair<uint32_t, uint32_t>{1, 1}));
    EXPECT_EQ(shuffled.value_row_range(2), (std::pair<uint32_t, uint32_t>{1, 3}));
    // The offset 9 is cut to the value count, 3, which leaves row 1 empty.
    auto past = open(write(SerializableColumnIndex::multivalued({0, 9, 3})), 3);
    EXPECT_EQ(past.value_row_range(0), (std::pair<uint32_t, uint32_t>{0, 3}));
    EXPECT_EQ(past.value_row_range(1), (std::pair<uint32_t, uint32_t>{3, 3}));
}

TEST(ColumnIndex, DamagedIndexes) {
    auto empty = open_column_index(OwnedBytes(), 0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "Failed to deserialize column index. Empty buffer.");
    auto code3 = open_column_index(OwnedBytes(std::vector<uint8_t>{3}), 0);
    ASSERT_FALSE(code3.ok());
    EXPECT_EQ(code3.error().message, "Invalid data");
    // 0x8A is a VInt of 10 rows. The first case claims five table entries with no bytes left for
    // them, the second names block 1, which would start at row 65,536, and the third lists one row
    // in block 0 without its two payload bytes.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"table longer than bytes", {1, 0x8A, 5, 0}},
        {"block id beyond rows", {1, 0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"payload past data", {1, 0x8A, 0, 0, 0, 0, 1, 0}},
        {"ids out of order", {1, 0x80, 0x80, 0x81, 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
    };
    for (const auto& c : cases) EXPECT_FALSE(open_column_index(OwnedBytes(c.bytes), 1).ok()) << c.what;
}

}  // namespace
}  // namespace lumidex::columnar
