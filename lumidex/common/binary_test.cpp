/*
 * Compares the byte codes with literal byte sequences as well as reading them back, so a mistake
 * shared by writer and reader still shows. The failure cases use damaged input written by hand and
 * check the error, and in places what is left in the cursor. The remaining tests cover nested byte
 * counting and the truncation and rendering of DateTime. A cursor only views its vector, so each
 * test keeps the vector alive while it reads.
 */
#include "lumidex/common/binary.h"

#include <gtest/gtest.h>

#include "lumidex/common/datetime.h"

namespace lumidex::common {
namespace {

using V = std::vector<uint8_t>;

// Builds n copies of b followed by tail, as in nine 0x7F bytes and a final 0x81 for the largest
// 64-bit value.
V rep(uint8_t b, size_t n, std::initializer_list<uint8_t> tail) {
    V v(n, b);
    v.insert(v.end(), tail);
    return v;
}

TEST(VInt, EncodesTheStopMarkOnTheLastByte) {
    struct Case {
        uint64_t value;
        V bytes;
    };
    // The values sit on both sides of the group boundaries: 127 fits in one group, 128 needs two.
    // The largest 32-bit value fills four groups and leaves 32 - 28 = 4 bits, so it ends in 0x0F |
    // 0x80 = 0x8F. 1 << 63 leaves a single bit after nine groups, hence 0x81.
    const Case cases[] = {
        {0, {0x80}},
        {5, {0x85}},
        {127, {0xFF}},
        {128, {0x00, 0x81}},
        {300, {0x2C, 0x82}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x00, 0x00, 0x81}},
        {4294967295ULL, {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}},
        {1ULL << 63, rep(0x00, 9, {0x81})},
        {~0ULL, rep(0x7F, 9, {0x81})},
    };
    for (const Case& c : cases) {
        V out;
        vint::serialize_into_vec(c.value, out);
        EXPECT_EQ(out, c.bytes) << c.value;
        V w;
        VecWriter vw(w);
        ASSERT_TRUE(vint::serialize(c.value, vw).ok());
        EXPECT_EQ(w, c.bytes);
        V padded = c.bytes;
        // The extra byte would go unnoticed in the value alone; the size check below shows whether
        // the reader took it.
        padded.push_back(0x42);
        Bytes cur(padded);
        auto r = vint::deserialize(cur);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.value);
        EXPECT_EQ(cur.size(), 1u) << "the reader stops after the stop mark";
    }
}

TEST(VInt, LengthsFollowSevenBitGroups) {
    // (1 << k) - 1 has k bits and 1 << k has k + 1, so the expected lengths are k / 7 and (k + 1)
    // / 7, each rounded up. At k = 7 that is one byte and two bytes. The loop ends at 63 because a
    // 64-bit shift by 64 is undefined.
    for (unsigned k = 1; k < 64; ++k) {
        uint8_t buf[10];
        EXPECT_EQ(vint::serialize_into_buffer((1ULL << k) - 1, buf), (k + 6) / 7) << k;
        EXPECT_EQ(vint::serialize_into_buffer(1ULL << k, buf), k / 7 + 1) << k;
    }
}

TEST(VInt, U128AllOnesIsEighteen7FThen83) {
    u128 max = ~static_cast<u128>(0);
    V out;
    VecWriter w(out);
    ASSERT_TRUE(vint::serialize_u128(max, w).ok());
    // 128 = 18 * 7 + 2, so eighteen full groups are followed by two bits: 0x03 | 0x80 = 0x83.
    EXPECT_EQ(out, rep(0x7F, 18, {0x83}));
    Bytes cur(out);
    auto r = vint::deserialize_u128(cur);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r == max);
    EXPECT_TRUE(cur.empty());
}

TEST(VInt, MissingStopMarkFailsAndConsumesEverything) {
    // Covers no byte, one byte and several bytes, none of them with the high bit set.
    for (V input : {V{}, V{0x00}, V{0x01, 0x02, 0x03}}) {
        Bytes cur(input);
        auto r = vint::deserialize(cur);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(r.error().message, "Reach end of buffer while reading VInt");
        EXPECT_TRUE(cur.empty());
        Bytes cur2(input);
        EXPECT_FALSE(vint::deserialize_u128(cur2).ok());
    }
}

TEST(VInt, ReadU32LooksAtFiveBytesOnly) {
    V max = {0x7F, 0x7F, 0x7F, 0x7F, 0x8F};
    Bytes cur(max);
    auto r = vint::read_u32(cur);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4294967295u);
    EXPECT_TRUE(cur.empty());

    // The stop mark is in the sixth byte, just outside the five that read_u32 examines.
    V corrupt = {0x00, 0x00, 0x00, 0x00, 0x00, 0x81};
    Bytes c2(corrupt);
    auto bad = vint::read_u32(c2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Corrupted data. Invalid VInt 32");
    EXPECT_EQ(c2.size(), corrupt.size()) << "the cursor does not move";

    // Two codes back to back: the first read must stop after 0x82 for the second to find 0x85,
    // which is 5.
    V two = {0x2C, 0x82, 0x85};
    Bytes c3(two);
    EXPECT_EQ(*vint::read_u32(c3), 300u);
    EXPECT_EQ(*vint::read_u32(c3), 5u);

    auto [buf, n] = vint::serialize_u32(300);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[0], 0x2C);
    EXPECT_EQ(buf[1], 0x82);
}

TEST(Binary, FixedWidthValues) {
    V out;
    VecWriter w(out);
    ASSERT_TRUE(write_u8(7, w).ok());
    ASSERT_TRUE(write_bool(true, w).ok());
    ASSERT_TRUE(write_u32(0x01020304, w).ok());
    ASSERT_TRUE(write_u64(0x0102030405060708ULL, w).ok());
    // The bytes of each integer differ from one another, so a wrong byte order cannot pass.
    EXPECT_EQ(out, (V{7, 1, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1}));
    Bytes cur(out);
    EXPECT_EQ(*read_u8(cur), 7);
    EXPECT_EQ(*read_bool(cur), true);
    EXPECT_EQ(*read_u32(cur), 0x01020304u);
    EXPECT_EQ(*read_u64(cur), 0x0102030405060708ULL);

    V two = {2};
    Bytes b(two);
    auto r = read_bool(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "invalid bool value on deserialization, data corrupted");

    V short_input = {1, 2, 3};
    Bytes s(short_input);
    auto e = read_u32(s);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.error().message, "failed to fill whole buffer");
    // Reading the byte comes before the 0 or 1 check, so empty input reports a short read and not
    // a bad bool.
    Bytes empty;
    EXPECT_EQ(read_bool(empty).error().message, "failed to fill whole buffer");
}

TEST(Binary, StringsAndByteArraysRefuseAShortPayload) {
    V out;
    VecWriter w(out);
    ASSERT_TRUE(write_string("héllo", w).ok());
    // The accented letter takes two bytes in UTF-8, so five characters have length 6, stored as 6
    // | 0x80 = 0x86.
    EXPECT_EQ(out[0], 0x86);
    Bytes cur(out);
    EXPECT_EQ(*read_string(cur), "héllo");

    // Stated length 5 over 3 remaining bytes.
    V cut = {0x85, 'a', 'b', 'c'};
    Bytes c1(cut);
    auto s = read_string(c1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(s.error().message, "failed to fill whole buffer");
    Bytes c2(cut);
    EXPECT_EQ(read_byte_array(c2).error().message, "failed to fill whole buffer");

    // A huge stated length must not reserve memory.
    V huge = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 'x'};
    // Eight full groups and a final 1 state a length of 2^57 - 1 over one remaining byte.
    Bytes c3(huge);
    EXPECT_FALSE(read_byte_array(c3).ok());

    // The length matches the payload, but 0xC3 must be followed by a continuation byte and 0x28 is
    // not one, so only the UTF-8 check can fail.
    V bad_utf8 = {0x82, 0xC3, 0x28};
    Bytes c4(bad_utf8);
    EXPECT_EQ(read_string(c4).error().message, "stream did not contain valid UTF-8");
}

TEST(Binary, IntegerListsCountTheirBytes) {
    V out;
    VecWriter sink(out);
    CountingWriter w(sink);
    ASSERT_TRUE(write_u64_list({1, 300, 0}, w).ok());
    // One byte for the count, one each for 1 and 0, and two for 300.
    EXPECT_EQ(w.written_bytes(), 5u);
    EXPECT_EQ(out, (V{0x83, 0x81, 0x2C, 0x82, 0x80}));
    Bytes cur(out);
    EXPECT_EQ(*read_u64_list(cur), (std::vector<uint64_t>{1, 300, 0}));

    V truncated = {0x83, 0x81};
    Bytes c2(truncated);
    EXPECT_EQ(read_u64_list(c2).error().message, "Reach end of buffer while reading VInt");
    // States 4294967295 elements and supplies one, so the read must fail at the second element.
    V huge_count = {0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x81};
    Bytes c3(huge_count);
    EXPECT_FALSE(read_u64_list(c3).ok());
}

TEST(Binary, CountingWritersNestAndNumBytesWritesNothing) {
    V out;
    VecWriter sink(out);
    CountingWriter inner(sink);
    // Without the cast, overload resolution would prefer the copy constructor to the one that
    // wraps a Writer.
    CountingWriter outer(static_cast<Writer&>(inner));
    ASSERT_TRUE(vint::serialize(128, outer).ok());
    ASSERT_TRUE(write_u32(1, outer).ok());
    // The VInt of 128 takes two bytes and the fixed-width value four; both layers must count all
    // six.
    EXPECT_EQ(outer.written_bytes(), 6u);
    EXPECT_EQ(inner.written_bytes(), 6u);
    EXPECT_EQ(num_bytes(VIntPair{127, 128}), 3u);
}

TEST(DateTime, TruncatesTowardZero) {
    struct Case {
        int64_t micros;
        DatePrecision p;
        int64_t expected;
    };
    // Negative values tell truncation from flooring: -1 microsecond in seconds gives 0, where a
    // floor would give -1'000'000.
    const Case cases[] = {
        {-1'500'000, DatePrecision::Seconds, -1'000'000},
        {-1, DatePrecision::Seconds, 0},
        {1'999'999, DatePrecision::Milliseconds, 1'999'000},
        {1'999'999, DatePrecision::Seconds, 1'000'000},
        {1'999'999, DatePrecision::Microseconds, 1'999'999},
    };
    for (const Case& c : cases) EXPECT_EQ(DateTime{c.micros}.truncate(c.p).micros, c.expected) << c.micros;
    // 1'500'999 nanoseconds are 1'500 whole microseconds, added to 2'000'000; the last 999
    // nanoseconds are dropped.
    EXPECT_EQ(DateTime::from_offset_datetime(2, 1'500'999).micros, 2'001'500);
}

TEST(DateTime, RendersRfc3339InUtc) {
    EXPECT_EQ(DateTime{0}.to_rfc3339(), "1970-01-01T00:00:00Z");
    // Just before the epoch the date must step back a day while the fraction still counts forward
    // from the second.
    EXPECT_EQ(DateTime{-1}.to_rfc3339(), "1969-12-31T23:59:59.999999Z");
    // 2000 is a leap year although it is a century year, so February 29 exists.
    EXPECT_EQ(DateTime{951'782'400'000'000 + 1}.to_rfc3339(), "2000-02-29T00:00:00.000001Z");
}

}  // namespace
}  // namespace lumidex::common
