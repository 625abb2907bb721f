/*
 * Writes u64 columns with chosen codecs, compares the records byte for byte with hand-written hex,
 * and reads the values back through the opened column. Most tests go through two helpers, one
 * serializing with a list of candidate codecs and one reopening the bytes. Others pin which codec
 * is picked, which damaged records are refused and with what error, and that the signed and
 * floating-point mappings keep their order.
 */
#include "lumidex/columnar/column_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace lumidex::columnar {
namespace {

std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size() + 1; i += 3) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> column_values_write(const std::vector<uint64_t>& values, std::vector<CodecType> codecs) {
    std::vector<uint8_t> out;
    common::VecWriter w(out);
    auto r = serialize_column_values(values, codecs, w);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return out;
}

// A failed open is recorded but does not stop the test; the caller gets null instead of a column.
ColumnValuesPtr column_values_open(std::vector<uint8_t> bytes) {
    auto r = open_column_values(OwnedBytes(std::move(bytes)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : nullptr;
}

constexpr CodecType B = CodecType::Bitpacked, L = CodecType::Linear, W = CodecType::BlockwiseLinear;

// Header numbers are variable-length, seven bits a byte from the low end, the top bit marking the
// last byte. After the code byte come the minimum, the gcd of the distances from it, the largest
// distance divided by that gcd, and the row count. For 10, 20, 30 under Bitpacked that is 8A 8A 82
// 83, and the normalized 0, 1, 2 pack in two bits each to 0x24.
TEST(ColumnValues, RecordsComeOutByteForByte) {
    // 513 values are one more than a 512-value block, so the record carries two line entries:
    // width 0 for the fives and width 1 for the lone 9, which normalizes to (9 - 5) / 4 = 1.
    std::vector<uint64_t> five_and_nine(512, 5);
    five_and_nine.push_back(9);
    struct Case {
        const char* name;
        std::vector<uint64_t> values;
        std::vector<CodecType> codecs;
        std::string bytes;
    } cases[] = {
        {"empty", {}, {B, W}, "00 80 81 80 80"},
        {"empty blockwise", {}, {W}, "02 80 81 80 80 00 00 00 00"},
        {"10 20 30", {10, 20, 30}, {B, W}, "00 8A 8A 82 83 24"},
        {"10 20 30 blockwise", {10, 20, 30}, {W}, "02 8A 8A 82 83 00 00 00 00 90 80 00 07 00 00 00"},
        {"falling", {1000, 990, 980, 970, 960}, {W},
         "02 40 87 8A 84 85 1E 7F 7F 7F 7F 6F 7F 7F 7F 7F 81 84 01 0C 00 00 00"},
        {"5s and a 9", five_and_nine, {W}, "02 85 84 81 01 84 01 80 80 00 80 80 01 06 00 00 00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(column_values_write(c.values, c.codecs), hex(c.bytes)) << c.name;
        auto col = column_values_open(column_values_write(c.values, c.codecs));
        ASSERT_TRUE(col) << c.name;
        ASSERT_EQ(col->num_values(), c.values.size()) << c.name;
        for (uint32_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(col->get_val(i), c.values[i]) << c.name << " row " << i;
    }
}

TEST(ColumnValues, LineOverRisingValues) {
    std::vector<uint64_t> v;
    for (uint64_t x = 0; x < 512; ++x) v.push_back(100 + 3 * x);
    Line line = Line::train(v);
    EXPECT_EQ(line.slope, 3ULL << 32);
    EXPECT_EQ(line.intercept, 100u);
    auto bytes = column_values_write(v, {L});
    ASSERT_EQ(bytes[0], 1);
    // Header, slope, intercept, width 0 and no packed data.
    common::Bytes cur(bytes.data() + 1, bytes.size() - 1);
    // Each deserialize call moves `cur` past what it read, so header, line and width have to be
    // read in this order.
    auto stats = ValueStats::deserialize(cur);
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->gcd, 3u);
    auto l = Line::deserialize(cur);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->slope, 3ULL << 32);
    EXPECT_EQ(l->intercept, 100u);
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0], 0);
    auto col = column_values_open(bytes);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(col->get_val(i), v[i]);
}

TEST(ColumnValues, CodecChoice) {
    // Equal estimates keep the first candidate: a constant column costs the
    // header alone under Bitpacked, and Bitpacked listed first wins.
    EXPECT_EQ(column_values_write(std::vector<uint64_t>(3, 7), {B, W})[0], 0);
    // 511 rows are one fewer than the 512 that Linear accepted above. Bitpacked is taken when both
    // are offered, and Linear as the sole candidate leaves nothing to write.
    std::vector<uint64_t> v511(511);
    for (size_t i = 0; i < v511.size(); ++i) v511[i] = i * i;
    EXPECT_EQ(column_values_write(v511, {B, L})[0], 0);
    std::vector<uint8_t> out;
    common::VecWriter w(out);
    std::vector<CodecType> linear{L};
    auto r = serialize_column_values(v511, linear, w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No available applicable codec.");
    EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidData);
}

TEST(ColumnValues, ExtremesRoundTripUnderEveryCodec) {
    std::vector<uint64_t> v;
    // Values just under 2^64 beside a final 0 stretch the spread to the full 64 bits.
    for (uint64_t i = 0; i < 1500; ++i) v.push_back(i % 7 == 0 ? ~0ULL - i : i * 1000003);
    v.push_back(0);
    for (auto codec : {B, L, W}) {
        auto col = column_values_open(column_values_write(v, {codec}));
        ASSERT_TRUE(col);
        for (uint32_t i = 0; i < v.size(); ++i) ASSERT_EQ(col->get_val(i), v[i]) << int(codec) << " row " << i;
        std::vector<uint32_t> rows;
        // The end of 100000 lies past the 1501 rows and must be clamped. The matches are rows 1 to
        // 6, 8 to 10 and 1500.
        col->row_ids_in_value_range(0, 1000003 * 10, 0, 100000, rows);
        std::vector<uint32_t> expect;
        for (uint32_t i = 0; i < v.size(); ++i)
            if (v[i] <= 1000003 * 10) expect.push_back(i);
        EXPECT_EQ(rows, expect);
    }
    // The one distance is 2^64 - 1, which is then also the gcd, so the rows normalize to 0 and 1
    // and reading must multiply back without loss.
    auto two = column_values_open(column_values_write({0, ~0ULL}, {B}));
    EXPECT_EQ(two->get_val(1), ~0ULL);
}

TEST(ColumnValues, DamagedHeadersAreRefused) {
    struct Case {
        std::string bytes;
        common::IoErrorKind kind;
        std::string message;
    } cases[] = {
        {"00 80 80 80 80", common::IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
        {"03 80 81 80 80", common::IoErrorKind::InvalidData, "Failed to read codec type"},
        {"01 80 81 80 81 80 80", common::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"00 80 81 80", common::IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
        {"01 80 81 81 81 80 80 39", common::IoErrorKind::InvalidData, ""},  // width 57
        {"00 80 81 FF 01 8A", common::IoErrorKind::InvalidData, ""},        // 10 rows, no data
        {"02 80 81 80 81 05 00 00", common::IoErrorKind::InvalidData, ""},  // body shorter than its footer
        {"02 80 81 80 81 80 80 00 09 00 00 00", common::IoErrorKind::InvalidData, ""},  // footer beyond body
    };
    // A case with a message pins its exact text; the others check the error kind alone.
    for (const auto& c : cases) {
        auto r = open_column_values(OwnedBytes(hex(c.bytes)));
        ASSERT_FALSE(r.ok()) << c.bytes;
        EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.bytes;
        }
    }
    EXPECT_FALSE(open_column_values(OwnedBytes()).ok());
}

TEST(ColumnValues, OrderPreservingMappings) {
    EXPECT_EQ(i64_to_u64(std::numeric_limits<int64_t>::min()), 0u);
    EXPECT_EQ(i64_to_u64(-1), 0x7FFFFFFFFFFFFFFFULL);
    EXPECT_EQ(i64_to_u64(0), 0x8000000000000000ULL);
    EXPECT_EQ(i64_to_u64(std::numeric_limits<int64_t>::max()), ~0ULL);
    // Negative doubles have every bit inverted and the rest get the top bit set: -1.0 is
    // 0xBFF0000000000000 and becomes 0x400FFFFFFFFFFFFF.
    EXPECT_EQ(f64_to_u64(-0.0), 0x7FFFFFFFFFFFFFFFULL);
    EXPECT_EQ(f64_to_u64(0.0), 0x8000000000000000ULL);
    EXPECT_EQ(f64_to_u64(1.0), 0xBFF0000000000000ULL);
    EXPECT_EQ(f64_to_u64(-1.0), 0x400FFFFFFFFFFFFFULL);
    double seq[] = {-1e300, -1.0, -0.0, 0.0, 1.0, 1e300};
    for (size_t i = 0; i + 1 < std::size(seq); ++i) EXPECT_LT(f64_to_u64(seq[i]), f64_to_u64(seq[i + 1]));
    // Compares sign bits because -0.0 == 0.0 holds for doubles, so plain equality would not notice
    // a lost sign.
    for (double d : seq) EXPECT_EQ(std::signbit(u64_to_f64(f64_to_u64(d))), std::signbit(d));
    for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-5}, int64_t{0}, int64_t{77}})
        EXPECT_EQ(u64_to_i64(i64_to_u64(v)), v);
}

}  // namespace
}  // namespace lumidex::columnar
