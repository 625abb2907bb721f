/*
 * Exercises the merge end to end: small segments are written to temporary files, merged through
 * merge_columnar, reopened, and compared row by row. Two tests also call merge_column_index or
 * serialize_merged_dict directly, to pin down offsets and ordinals that a whole-file check would
 * show only indirectly. The helpers use fixed column names, n for numbers and t for texts, which
 * the tests rely on when they look up the results. Values are compared in stored form, so numbers
 * appear in their u64 encoding and strings as term ordinals.
 */
#include "lumidex/columnar/merge.h"

#include <gtest/gtest.h>

#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/columnar/test_files.h"

namespace lumidex::columnar {
namespace {

using testing::TempFile;

// A segment file on disk and its reader.
struct Segment {
    // Declared before the reader, so it is destroyed after it. Both sit behind pointers, so their
    // addresses stay the same when a Segment is moved.
    std::unique_ptr<TempFile> file;
    std::unique_ptr<ColumnarReader> reader;
};

// rows is given separately because trailing rows may hold no value, and the writer's records alone
// would not show them.
Segment write_segment(const ColumnarWriter& w, uint32_t rows) {
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    EXPECT_TRUE(w.serialize(rows, nullptr, sink).ok());
    Segment s;
    s.file = std::make_unique<TempFile>(out);
    s.reader = std::make_unique<ColumnarReader>(ColumnarReader::open(s.file->slice()).value());
    return s;
}

struct Merged {
    std::unique_ptr<TempFile> file;
    std::unique_ptr<ColumnarReader> reader;
};

// Stacks the segments unless an order is given. Failures come back as a result instead of failing
// the test here, so that tests can examine the refused merges.
IoResult<Merged> merge(const std::vector<Segment*>& segs, const std::optional<MergeRowOrder>& order = std::nullopt,
                       std::vector<std::pair<std::string, ColumnType>> required = {}) {
    std::vector<const ColumnarReader*> readers;
    for (auto* s : segs) readers.push_back(s->reader.get());
    MergeRowOrder o = order ? *order : MergeRowOrder::stack(readers);
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    VL_TRY(merge_columnar(readers, required, o, sink));
    Merged m;
    m.file = std::make_unique<TempFile>(out);
    VL_TRY_ASSIGN(ColumnarReader r, ColumnarReader::open(m.file->slice()));
    m.reader = std::make_unique<ColumnarReader>(std::move(r));
    return m;
}

// Insists on exactly one column of that name, so a merge that wrongly left two types side by side
// shows up as an exception.
DynamicColumn column(const ColumnarReader& r, std::string_view name) {
    auto h = r.read_columns(name).value();
    if (h.size() != 1) throw std::runtime_error("expected one column");
    return h[0].open().value();
}

// Gives one inner list per row; an empty one is a row without a value. That makes misplaced rows
// visible, not just wrong values.
std::vector<std::vector<uint64_t>> rows_of(const DynamicColumn& c, uint32_t n) {
    std::vector<std::vector<uint64_t>> out;
    for (uint32_t r = 0; r < n; ++r) out.push_back(c.row_values(r));
    return out;
}

// Row r gets values[r]. A forced type is recorded before the values, so the column keeps it even
// if the values would fit another one.
Segment numbers(std::vector<NumericalValue> values, std::optional<ColumnType> forced = std::nullopt) {
    ColumnarWriter w;
    if (forced) {
        EXPECT_TRUE(w.record_column_type("n", *forced, false).ok());
    }
    for (uint32_t r = 0; r < values.size(); ++r) EXPECT_TRUE(w.record_numerical(r, "n", values[r]).ok());
    return write_segment(w, static_cast<uint32_t>(values.size()));
}

// The inputs are forced to I64 and U64, so the merged type depends on the value ranges. -3 and 100
// both fit I64; -3 and 2^63 share no integer type and become F64; 3 and 2^63 fit U64, as 3 is not
// negative.
TEST(ColumnarMerge, NumericalTypeChoice) {
    using NV = NumericalValue;
    struct Case {
        std::vector<NV> a;
        std::vector<NV> b;
        ColumnType merged;
    } cases[] = {
        {{NV::i64(-3)}, {NV::u64(100)}, ColumnType::I64},
        {{NV::i64(-3)}, {NV::u64(1ULL << 63)}, ColumnType::F64},
        {{NV::i64(3)}, {NV::u64(1ULL << 63)}, ColumnType::U64},
    };
    for (const auto& c : cases) {
        Segment a = numbers(c.a, ColumnType::I64), b = numbers(c.b, ColumnType::U64);
        auto m = merge({&a, &b});
        ASSERT_TRUE(m.ok()) << m.error().message;
        auto col = column(*m->reader, "n");
        EXPECT_EQ(col.type, c.merged);
        // Computes the stored form that the merged column should hold. bits carries a signed value
        // as raw 64 bits, so it is cast back to int64_t before being encoded or turned into a
        // double.
        auto expect = [&](NV v) {
            switch (c.merged) {
                case ColumnType::I64: return i64_to_u64(static_cast<int64_t>(v.bits));
                case ColumnType::U64: return v.bits;
                default:
                    return f64_to_u64(v.type == NumericalType::I64 ? static_cast<double>(static_cast<int64_t>(v.bits))
                                                                   : static_cast<double>(v.bits));
            }
        };
        EXPECT_EQ(rows_of(col, 2), (std::vector<std::vector<uint64_t>>{{expect(c.a[0])}, {expect(c.b[0])}}));
    }
}

TEST(ColumnarMerge, RequiredColumns) {
    Segment a = numbers({NumericalValue::u64(1)});
    // Both types belong to the numerical category, so the second entry for x contradicts the
    // first. The check runs before any column is opened, so it does not matter that the segment
    // has no x.
    auto conflict = merge({&a}, std::nullopt, {{"x", ColumnType::I64}, {"x", ColumnType::F64}});
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error().message,
              "Required column conflicts with another required column of the same type category.");
    EXPECT_EQ(conflict.error().kind, common::IoErrorKind::InvalidInput);
    // A required column no input has: Optional, the order's rows, no values.
    auto m = merge({&a}, std::nullopt, {{"x", ColumnType::U64}});
    ASSERT_TRUE(m.ok());
    auto x = column(*m->reader, "x");
    EXPECT_EQ(x.index.cardinality(), Cardinality::Optional);
    EXPECT_EQ(x.index.num_rows(), 1u);
    EXPECT_EQ(x.values->num_values(), 0u);
    // A required type the values do not fit.
    Segment neg = numbers({NumericalValue::i64(-1)});
    // The smallest value is -1, which U64 cannot hold, so the merge has to fail rather than wrap
    // the number around.
    auto refused = merge({&neg}, std::nullopt, {{"n", ColumnType::U64}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, common::IoErrorKind::InvalidInput);
}

TEST(ColumnarMerge, StackedMultivaluedOffsets) {
    // Segment 1: row 0 holds two values, row 1 none; segment 2: 2, 1 and 1.
    ColumnarWriter s1;
    ASSERT_TRUE(s1.record_column_type("m", ColumnType::U64, false).ok());
    ASSERT_TRUE(s1.record_numerical(0, "m", NumericalValue::u64(10)).ok());
    ASSERT_TRUE(s1.record_numerical(0, "m", NumericalValue::u64(0)).ok());
    ColumnarWriter s2;
    ASSERT_TRUE(s2.record_column_type("m", ColumnType::U64, false).ok());
    ASSERT_TRUE(s2.record_numerical(0, "m", NumericalValue::u64(20)).ok());
    ASSERT_TRUE(s2.record_numerical(0, "m", NumericalValue::u64(21)).ok());
    ASSERT_TRUE(s2.record_numerical(1, "m", NumericalValue::u64(22)).ok());
    ASSERT_TRUE(s2.record_numerical(2, "m", NumericalValue::u64(23)).ok());
    // The stacking itself over indexes holding (1, 0) and (2, 1, 1) values.
    auto mk = [](std::vector<uint32_t> starts, uint32_t values) {
        // Goes through serialized bytes, because merge_column_index takes opened indexes and not
        // the form they are written from.
        std::vector<uint8_t> out;
        common::VecWriter w(out);
        EXPECT_TRUE(serialize_column_index(SerializableColumnIndex::multivalued(std::move(starts)), w).ok());
        return open_column_index(OwnedBytes(out), values).value();
    };
    MergeRowOrder order;
    // Running totals for segments of 2 and 3 rows. The order's kind is left at its default, Stack.
    order.cumulated_row_ids = {2, 5};
    auto merged = merge_column_index({mk({0, 1, 1}, 1), mk({0, 2, 3, 4}, 4)}, order);
    ASSERT_EQ(merged.cardinality, Cardinality::Multivalued);
    std::vector<uint32_t> starts;
    merged.starts->for_each([&](uint32_t v) { starts.push_back(v); });
    // Six offsets for five rows. The second segment's offsets 2, 3, 4 are raised by the one value
    // before them to 3, 4, 5, and the repeated 1 is the empty row 1 of the first segment.
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 1, 1, 3, 4, 5}));
    // Through whole files: values follow their rows.
    Segment a = write_segment(s1, 2), b = write_segment(s2, 3);
    auto m = merge({&a, &b});
    ASSERT_TRUE(m.ok()) << m.error().message;
    // Row 0 keeps 10 before 0, so values stay in recording order within a row and are not sorted.
    EXPECT_EQ(rows_of(column(*m->reader, "m"), 5),
              (std::vector<std::vector<uint64_t>>{{10, 0}, {}, {20, 21}, {22}, {23}}));
}

Segment texts(std::vector<std::string> values) {
    ColumnarWriter w;
    for (uint32_t r = 0; r < values.size(); ++r) EXPECT_TRUE(w.record_str(r, "t", values[r]).ok());
    return write_segment(w, static_cast<uint32_t>(values.size()));
}

// Lists the terms by ordinal, so position i in the result is the string that a stored value i
// stands for.
std::vector<std::string> terms(const DynamicColumn& c) {
    std::vector<std::string> out;
    std::vector<uint8_t> key;
    for (uint64_t o = 0; o < c.dictionary->num_terms(); ++o) {
        EXPECT_TRUE(c.dictionary->term_for_ordinal(o, key).value());
        out.emplace_back(key.begin(), key.end());
    }
    return out;
}

TEST(ColumnarMerge, Dictionaries) {
    Segment a = texts({"c", "a"}), b = texts({"b", "c"});
    auto ca = a.reader->read_columns("t").value()[0].open().value();
    auto cb = b.reader->read_columns("t").value()[0].open().value();
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    MergeRowOrder stack;
    stack.cumulated_row_ids = {2, 4};
    auto mapping = serialize_merged_dict({&ca, &cb}, stack, sink);
    ASSERT_TRUE(mapping.ok());
    // The first segment's own dictionary is a=0, c=1. In the merged a, b, c, its c moves to 2
    // because b from the other segment comes in between.
    EXPECT_EQ(mapping->per_segment[0], (std::vector<uint64_t>{0, 2}));
    // b goes from 0 to 1 and c from 1 to 2. Both segments map their c to the same new ordinal, so
    // the shared term is stored once.
    EXPECT_EQ(mapping->per_segment[1], (std::vector<uint64_t>{1, 2}));
    auto m = merge({&a, &b});
    ASSERT_TRUE(m.ok());
    auto t = column(*m->reader, "t");
    EXPECT_EQ(terms(t), (std::vector<std::string>{"a", "b", "c"}));
    // The rows read c, a, b, c, which are ordinals 2, 0, 1, 2 in the merged dictionary.
    EXPECT_EQ(rows_of(t, 4), (std::vector<std::vector<uint64_t>>{{2}, {0}, {1}, {2}}));
}

// Starts with all rows alive and removes the dead ones, then goes through the serialized form,
// since an AliveBitSet is opened from bytes.
std::shared_ptr<const bitpacker::AliveBitSet> alive(uint32_t rows, std::vector<uint32_t> dead) {
    auto set = bitpacker::BitSet::with_max_value_and_full(rows);
    for (uint32_t d : dead) set.remove(d);
    auto bytes = bitpacker::serialize_alive_bitset(set);
    return std::make_shared<bitpacker::AliveBitSet>(bitpacker::AliveBitSet::open(OwnedBytes(bytes)).value());
}

TEST(ColumnarMerge, ShuffledDropsUnusedTerms) {
    Segment a = texts({"a", "b"}), b = texts({"c", "b"});
    // Every row using b is deleted; the rest come out reversed.
    auto order = MergeRowOrder::shuffled({{1, 0}, {0, 0}}, {alive(2, {1}), alive(2, {1})});
    auto m = merge({&a, &b}, order);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->reader->num_rows(), 2u);
    auto t = column(*m->reader, "t");
    EXPECT_EQ(terms(t), (std::vector<std::string>{"a", "c"}));
    // Both inputs have a value in each row, so dropping and reordering rows leaves the index Full.
    EXPECT_EQ(t.index.cardinality(), Cardinality::Full);
    // With b gone, c has ordinal 1 instead of 2, so the rows c, a are stored as 1, 0. Ordinals
    // that were not remapped would fail here.
    EXPECT_EQ(rows_of(t, 2), (std::vector<std::vector<uint64_t>>{{1}, {0}}));
}

// The segment with n sits between two without it, so an input that is skipped without counting its
// rows would shift 40 and 41 to the wrong place.
TEST(ColumnarMerge, MissingColumnKeepsRowsAligned) {
    ColumnarWriter with, without;
    ASSERT_TRUE(with.record_column_type("n", ColumnType::U64, false).ok());
    for (uint32_t r = 0; r < 2; ++r) ASSERT_TRUE(with.record_numerical(r, "n", NumericalValue::u64(40 + r)).ok());
    ASSERT_TRUE(without.record_bool(0, "other", true).ok());
    ASSERT_TRUE(without.record_bool(1, "other", false).ok());
    Segment a = write_segment(without, 2), b = write_segment(with, 2), c = write_segment(without, 2);
    auto m = merge({&a, &b, &c});
    ASSERT_TRUE(m.ok()) << m.error().message;
    auto n = column(*m->reader, "n");
    // Each value is present in its own segment, but the two segments without the column leave
    // empty rows, so the result cannot be Full.
    EXPECT_EQ(n.index.cardinality(), Cardinality::Optional);
    EXPECT_EQ(rows_of(n, 6), (std::vector<std::vector<uint64_t>>{{}, {}, {40}, {41}, {}, {}}));
    // The null alive sets mean that no row is deleted, although three old rows are not listed. The
    // map picks 41, then a row of the first segment without n, then 40.
    auto shuffled = merge({&a, &b, &c}, MergeRowOrder::shuffled({{1, 1}, {0, 0}, {1, 0}}, {nullptr, nullptr, nullptr}));
    ASSERT_TRUE(shuffled.ok());
    EXPECT_EQ(rows_of(column(*shuffled->reader, "n"), 3), (std::vector<std::vector<uint64_t>>{{41}, {}, {40}}));
}

TEST(ColumnarMerge, OneSegmentStaysTheSame) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("u", ColumnType::U64, false).ok());
    for (uint32_t r = 0; r < 1000; ++r) {
        ASSERT_TRUE(w.record_numerical(r, "u", NumericalValue::u64(r * 7)).ok());
        // Only every third row gets an address, 334 of the 1000, so this column covers the
        // Optional path with 128-bit values. The shift by 100 places the value above the low 64
        // bits, and 999 << 100 still fits into 128 bits.
        if (r % 3 == 0) {
            ASSERT_TRUE(w.record_ip_addr(r, "ip", static_cast<common::u128>(r) << 100).ok());
        }
        // Only 17 different strings for 1000 rows, so each term is shared by many rows.
        ASSERT_TRUE(w.record_str(r, "s", std::to_string(r % 17)).ok());
    }
    Segment a = write_segment(w, 1000);
    auto m = merge({&a});
    ASSERT_TRUE(m.ok());
    // For s this compares ordinals, which is valid because a single stacked input keeps all its
    // terms and therefore their numbering.
    for (const char* name : {"u", "s"})
        EXPECT_EQ(rows_of(column(*m->reader, name), 1000), rows_of(column(*a.reader, name), 1000)) << name;
    auto ip = column(*m->reader, "ip");
    auto ip0 = column(*a.reader, "ip");
    // Equal counts are asserted first, since the loop below reads both columns at the same
    // positions.
    ASSERT_EQ(ip.u128_values->num_values(), ip0.u128_values->num_values());
    for (uint32_t i = 0; i < ip.u128_values->num_values(); ++i)
        EXPECT_TRUE(ip.u128_values->get_val(i) == ip0.u128_values->get_val(i));
    // No inputs: an empty file with the order's rows.
    auto none = merge({}, MergeRowOrder::shuffled({}, {}));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->reader->list_columns()->empty());
}

// Three columns that must not be mixed up: a as a number, a as a string, and a.b. The two named a
// differ in category, so they stay apart and are listed by type after being sorted by name.
TEST(ColumnarMerge, NameAndTypeOrder) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_str(0, "a", "x").ok());
    // 2^63 is too large for I64, so the column has to be U64.
    ASSERT_TRUE(w.record_numerical(0, "a", NumericalValue::u64(1ULL << 63)).ok());
    ASSERT_TRUE(w.record_bool(0, "a.b", true).ok());
    Segment s = write_segment(w, 1);
    auto m = merge({&s});
    ASSERT_TRUE(m.ok());
    std::vector<std::pair<std::string, ColumnType>> got;
    auto listed = m->reader->list_columns();
    ASSERT_TRUE(listed.ok());
    for (auto& [name, h] : *listed) got.emplace_back(name, h.column_type());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{
                       {"a", ColumnType::U64}, {"a", ColumnType::Str}, {"a.b", ColumnType::Bool}}));
}

}  // namespace
}  // namespace lumidex::columnar
