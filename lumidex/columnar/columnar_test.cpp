/*
 * Builds columnar files in memory with ColumnarWriter, puts them into temporary files, and checks
 * what ColumnarReader and the opened columns give back. A typical test records values, calls
 * serialize, opens a reader on the file and takes a single column by name; the opening helpers
 * throw when a step fails, which ends that test. Expected numbers are mostly in the stored u64
 * form, so signed and floating-point values are mapped back or forth before comparing. The
 * remaining tests look at the writer itself: its sort order, memory use and refusals.
 */
#include "lumidex/columnar/columnar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/columnar/test_files.h"
#include "lumidex/columnar/views.h"
#include "lumidex/common/binary.h"

namespace lumidex::columnar {
namespace {

using testing::TempFile;

std::vector<uint8_t> serialize(const ColumnarWriter& w, uint32_t rows, const std::vector<uint32_t>* remap = nullptr) {
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    auto r = w.serialize(rows, remap, sink);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return out;
}

// Throws because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one.
ColumnarReader open_reader(const TempFile& f) {
    auto r = ColumnarReader::open(f.slice());
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return std::move(r).value();
}

DynamicColumn only_column(const ColumnarReader& reader, std::string_view name) {
    auto handles = reader.read_columns(name);
    if (!handles.ok() || handles->size() != 1) throw std::runtime_error("expected one column");
    auto col = (*handles)[0].open();
    if (!col.ok()) throw std::runtime_error(col.error().message);
    return std::move(col).value();
}

// Goes through row_values, so it fits u64-backed columns only; a row without values shows up as an
// empty list.
std::vector<std::vector<uint64_t>> all_rows(const DynamicColumn& c, uint32_t rows) {
    std::vector<std::vector<uint64_t>> out;
    for (uint32_t r = 0; r < rows; ++r) out.push_back(c.row_values(r));
    return out;
}

TEST(Columnar, FooterAndEmptyFile) {
    ColumnarWriter w;
    auto bytes = serialize(w, 5);
    ASSERT_GE(bytes.size(), 12u);
    // The last 12 bytes are the row count 5, then version 1 and the magic; the table length sits
    // in the 8 bytes before them.
    std::vector<uint8_t> tail(bytes.end() - 12, bytes.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{5, 0, 0, 0, 1, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
    uint64_t table_len = common::load_u64_le(bytes.data() + bytes.size() - 20);
    EXPECT_EQ(table_len + 20, bytes.size());  // no column data
    TempFile f(bytes);
    auto reader = open_reader(f);
    EXPECT_EQ(reader.num_rows(), 5u);
    auto cols = reader.list_columns();
    ASSERT_TRUE(cols.ok());
    EXPECT_TRUE(cols->empty());
}

TEST(Columnar, KeyOrder) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_str(0, "ab", "x").ok());
    ASSERT_TRUE(w.record_str(0, "a", "x").ok());
    ASSERT_TRUE(w.record_numerical(0, "a", NumericalValue::u64(1ULL << 63)).ok());
    ASSERT_TRUE(w.record_bool(0, "a", true).ok());
    TempFile f(serialize(w, 1));
    auto reader = open_reader(f);
    auto cols = reader.list_columns();
    ASSERT_TRUE(cols.ok());
    std::vector<std::pair<std::string, ColumnType>> got;
    for (auto& [name, h] : *cols) got.emplace_back(name, h.column_type());
    // The order is that of the key bytes, not of recording. The 0x00 after the name puts every "a"
    // column before "ab", and within "a" the type codes 1, 4 and 5 decide.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{
                       {"a", ColumnType::U64}, {"a", ColumnType::Str}, {"a", ColumnType::Bool}, {"ab", ColumnType::Str}}));
    auto a = reader.read_columns("a");
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[0].column_type(), ColumnType::U64);
    EXPECT_TRUE(reader.read_columns("")->empty());
}

// The column type follows from all values together: 5 and -1 fit I64, -1 and 2^63 share no integer
// type and become F64, and one fraction is enough for F64. A lone 2^63 - 1 comes out as U64,
// although int64_t could hold it.
TEST(Columnar, NumericalTypeFromValues) {
    struct Case {
        std::vector<NumericalValue> values;
        ColumnType type;
    } cases[] = {
        {{NumericalValue::u64(5), NumericalValue::i64(-1)}, ColumnType::I64},
        {{NumericalValue::i64(-1), NumericalValue::u64(1ULL << 63)}, ColumnType::F64},
        {{NumericalValue::u64(9223372036854775807ULL)}, ColumnType::U64},
        {{NumericalValue::u64(3), NumericalValue::f64(0.5)}, ColumnType::F64},
        {{}, ColumnType::I64},
    };
    for (const auto& c : cases) {
        ColumnarWriter w;
        if (c.values.empty()) {
            ASSERT_TRUE(w.record_column_type("n", ColumnType::I64, false).ok());
        }
        for (uint32_t r = 0; r < c.values.size(); ++r) ASSERT_TRUE(w.record_numerical(r, "n", c.values[r]).ok());
        TempFile f(serialize(w, static_cast<uint32_t>(c.values.size())));
        auto reader = open_reader(f);
        auto col = only_column(reader, "n");
        EXPECT_EQ(col.type, c.type);
        if (c.type == ColumnType::I64 && !c.values.empty()) {
            EXPECT_EQ(u64_to_i64(*col.first_value(0)), 5);
            EXPECT_EQ(u64_to_i64(*col.first_value(1)), -1);
        }
        // Only the pair -1 and 2^63 has an unsigned second value here. 2^63 is a power of two, so
        // the double holds it exactly and can be compared for equality.
        if (c.type == ColumnType::F64 && c.values.size() == 2 && c.values[1].type == NumericalType::U64) {
            EXPECT_EQ(u64_to_f64(*col.first_value(0)), -1.0);
            EXPECT_EQ(u64_to_f64(*col.first_value(1)), 9223372036854775808.0);
        }
    }
}

TEST(Columnar, TextDictionaryAndOrdinals) {
    ColumnarWriter w;
    for (auto [row, text] : {std::pair{0u, "b"}, {1u, "a"}, {2u, "b"}}) ASSERT_TRUE(w.record_str(row, "t", text).ok());
    TempFile f(serialize(w, 3));
    // The reader is a temporary that is gone after this statement, so the column has to keep its
    // own bytes and dictionary alive.
    auto col = only_column(open_reader(f), "t");
    ASSERT_EQ(col.type, ColumnType::Str);
    ASSERT_EQ(col.dictionary->num_terms(), 2u);
    std::vector<uint8_t> key;
    ASSERT_TRUE(col.dictionary->term_for_ordinal(0, key).value());
    EXPECT_EQ(std::string(key.begin(), key.end()), "a");
    // Ordinals follow sorted terms, not first use: "a" is 0 and "b" is 1, so b, a, b reads as 1,
    // 0, 1.
    EXPECT_EQ(all_rows(col, 3), (std::vector<std::vector<uint64_t>>{{1}, {0}, {1}}));
}

TEST(Columnar, Cardinalities) {
    ColumnarWriter w;
    // Fixing the type to U64 keeps the stored form equal to the recorded number, so rows compare
    // with plain literals.
    ASSERT_TRUE(w.record_column_type("opt", ColumnType::U64, false).ok());
    ASSERT_TRUE(w.record_column_type("multi", ColumnType::U64, false).ok());
    ASSERT_TRUE(w.record_numerical(0, "opt", NumericalValue::u64(7)).ok());
    ASSERT_TRUE(w.record_numerical(1, "opt", NumericalValue::u64(8)).ok());
    ASSERT_TRUE(w.record_numerical(0, "multi", NumericalValue::u64(1)).ok());
    ASSERT_TRUE(w.record_numerical(0, "multi", NumericalValue::u64(2)).ok());
    ASSERT_TRUE(w.record_numerical(1, "multi", NumericalValue::u64(3)).ok());
    ASSERT_TRUE(w.record_column_type("declared", ColumnType::Bool, false).ok());
    TempFile f(serialize(w, 3));
    auto reader = open_reader(f);
    auto opt = only_column(reader, "opt");
    EXPECT_EQ(opt.index.cardinality(), Cardinality::Optional);
    EXPECT_EQ(all_rows(opt, 3), (std::vector<std::vector<uint64_t>>{{7}, {8}, {}}));
    auto multi = only_column(reader, "multi");
    ASSERT_EQ(multi.index.cardinality(), Cardinality::Multivalued);
    std::vector<uint64_t> starts;
    for (uint32_t i = 0; i < 4; ++i) starts.push_back(multi.index.start_offsets().get_val(i));
    // Row r owns the values from starts[r] up to starts[r + 1]: two for row 0, one for row 1, none
    // for row 2. That takes one more offset than rows.
    EXPECT_EQ(starts, (std::vector<uint64_t>{0, 2, 3, 3}));
    auto declared = only_column(reader, "declared");
    EXPECT_EQ(declared.index.cardinality(), Cardinality::Optional);
    EXPECT_EQ(declared.index.optional().num_non_null_rows(), 0u);
    // A declared column of a file without rows stays Full.
    ColumnarWriter none;
    ASSERT_TRUE(none.record_column_type("d", ColumnType::U64, false).ok());
    TempFile g(serialize(none, 0));
    EXPECT_EQ(only_column(open_reader(g), "d").index.cardinality(), Cardinality::Full);
}

TEST(Columnar, OtherTypesRoundTrip) {
    ColumnarWriter w;
    common::u128 ip = (static_cast<common::u128>(0x20010DB8) << 96) | 1;
    for (uint32_t r = 0; r < 4; ++r) {
        ASSERT_TRUE(w.record_bool(r, "b", r % 2 == 1).ok());
        ASSERT_TRUE(w.record_datetime(r, "d", -1000000 + static_cast<int64_t>(r)).ok());
        ASSERT_TRUE(w.record_ip_addr(r, "ip", ip + r).ok());
        // A zero byte and 0xFF show that terms are raw bytes, neither text nor zero-terminated.
        // The terms differ in the middle byte, which rises with the row, so ordinal and row agree.
        std::vector<uint8_t> raw = {0, static_cast<uint8_t>(r), 0xFF};
        ASSERT_TRUE(w.record_bytes(r, "raw", common::Bytes(raw)).ok());
    }
    TempFile f(serialize(w, 4));
    auto reader = open_reader(f);
    auto b = only_column(reader, "b");
    auto d = only_column(reader, "d");
    auto i = only_column(reader, "ip");
    auto raw = only_column(reader, "raw");
    EXPECT_EQ(raw.type, ColumnType::Bytes);
    for (uint32_t r = 0; r < 4; ++r) {
        EXPECT_EQ(*b.first_value(r), r % 2);
        EXPECT_EQ(u64_to_i64(*d.first_value(r)), -1000000 + static_cast<int64_t>(r));
        EXPECT_TRUE(i.u128_values->get_val(r) == ip + r);
        EXPECT_EQ(*raw.first_value(r), r);
    }
}

TEST(Columnar, RemappedRows) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("m", ColumnType::U64, false).ok());
    ASSERT_TRUE(w.record_numerical(0, "m", NumericalValue::u64(10)).ok());
    ASSERT_TRUE(w.record_numerical(0, "m", NumericalValue::u64(11)).ok());
    ASSERT_TRUE(w.record_numerical(1, "m", NumericalValue::u64(20)).ok());
    ASSERT_TRUE(w.record_numerical(2, "m", NumericalValue::u64(30)).ok());
    // Reversal is its own inverse, so the list reads the same as old-to-new or new-to-old. Values
    // within a row keep their order: 10 and 11 move together to row 2.
    std::vector<uint32_t> reverse = {2, 1, 0};
    TempFile f(serialize(w, 3, &reverse));
    auto col = only_column(open_reader(f), "m");
    EXPECT_EQ(all_rows(col, 3), (std::vector<std::vector<uint64_t>>{{30}, {20}, {10, 11}}));
}

TEST(Columnar, SortOrder) {
    ColumnarWriter w;
    double vals[] = {3.0, 1.0, 2.0};
    for (uint32_t r = 0; r < 3; ++r) ASSERT_TRUE(w.record_numerical(r, "s", NumericalValue::f64(vals[r])).ok());
    // The result lists row numbers in sorted order: 1.0 sits in row 1, so ascending gives 1, 2, 0.
    EXPECT_EQ(w.sort_order("s", 3, false).value(), (std::vector<uint32_t>{1, 2, 0}));
    EXPECT_EQ(w.sort_order("s", 3, true).value(), (std::vector<uint32_t>{0, 2, 1}));
    // Rows 3 and 4 hold no value and come first in ascending order; missing values at the end are
    // allowed.
    EXPECT_EQ(w.sort_order("s", 5, false).value(), (std::vector<uint32_t>{3, 4, 1, 2, 0}));
    EXPECT_TRUE(w.sort_order("missing", 3, false).value().empty());
    // Values equal as 32-bit floats keep row order.
    ColumnarWriter close;
    // 2^24 + 1 has no exact 32-bit float and rounds to 2^24, which ties it with the next row.
    // Compared as integers, the order would be 1, 0.
    ASSERT_TRUE(close.record_numerical(0, "c", NumericalValue::u64(16777217)).ok());
    ASSERT_TRUE(close.record_numerical(1, "c", NumericalValue::u64(16777216)).ok());
    EXPECT_EQ(close.sort_order("c", 2, false).value(), (std::vector<uint32_t>{0, 1}));
    // A gap before a value, or two values in a row, gives no permutation.
    ColumnarWriter gap;
    ASSERT_TRUE(gap.record_numerical(1, "g", NumericalValue::u64(1)).ok());
    EXPECT_FALSE(gap.sort_order("g", 2, false).ok());
    ColumnarWriter twice;
    ASSERT_TRUE(twice.record_numerical(0, "g", NumericalValue::u64(1)).ok());
    ASSERT_TRUE(twice.record_numerical(0, "g", NumericalValue::u64(2)).ok());
    EXPECT_FALSE(twice.sort_order("g", 1, false).ok());
}

// The writer's memory: the operation arena's pages plus 16 bytes per bucket
// of each column map in use; operations past one page read back in order.
TEST(Columnar, MemoryUsageIsArenaPagesAndMapBuckets) {
    constexpr uint64_t kPage = 1'048'576, kMapBuckets = 8'192 * 16;
    ColumnarWriter w;
    // The first arena page is there from the start, while a map counts only once a column uses it.
    EXPECT_EQ(w.mem_usage(), kPage);
    ASSERT_TRUE(w.record_column_type("n", ColumnType::U64, false).ok());
    ASSERT_TRUE(w.record_numerical(0, "n", NumericalValue::u64(7)).ok());
    EXPECT_EQ(w.mem_usage(), kPage + kMapBuckets);
    ASSERT_TRUE(w.record_numerical(0, "m", NumericalValue::u64(1)).ok());  // the same map as "n"
    // Text columns live in another map than numbers, so this adds a second 8192 * 16 = 131072
    // bytes.
    ASSERT_TRUE(w.record_str(0, "t", "a").ok());
    EXPECT_EQ(w.mem_usage(), kPage + 2 * kMapBuckets);

    constexpr uint32_t kRows = 250'000;  // about 3 MB of operations
    // The ULL keeps the product in 64 bits; in 32 it would wrap from r = 4295 on.
    for (uint32_t r = 1; r < kRows; ++r)
        ASSERT_TRUE(w.record_numerical(r, "n", NumericalValue::u64(r * 1'000'003ULL)).ok());
    EXPECT_GE(w.mem_usage(), 3 * kPage + 2 * kMapBuckets);
    // The arena grows by whole pages, so nothing may remain once the two maps are taken off.
    EXPECT_EQ((w.mem_usage() - 2 * kMapBuckets) % kPage, 0u);
    TempFile f(serialize(w, kRows));
    auto col = only_column(open_reader(f), "n");
    EXPECT_EQ(col.first_value(0), 7u);
    for (uint32_t r : {1u, 4'096u, 77'777u, kRows - 1}) EXPECT_EQ(col.first_value(r), r * 1'000'003ULL) << r;
}

TEST(Columnar, Refusals) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("f", ColumnType::U64, false).ok());
    // The refused value leaves no trace: row 0 ends up empty in the check at the end.
    auto r = w.record_numerical(0, "f", NumericalValue::i64(-1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Input type forbidden. This column has been forced to type U64, received I64(-1)");
    ASSERT_TRUE(w.record_numerical(1, "f", NumericalValue::u64(5)).ok());
    // The explicit length 3 keeps the text after the zero byte, where a plain literal would end.
    // In column keys 0x00 separates the name from the type code, so a name must not contain it.
    EXPECT_EQ(w.record_numerical(0, std::string_view("a\0b", 3), NumericalValue::u64(1)).error().message,
              "key may not contain the 0 byte");
    EXPECT_EQ(w.record_column_type("x", ColumnType::U64, true).error().message,
              "sort_values_within_row is only allowed for Bytes and Str columns");
    ASSERT_TRUE(w.record_numerical(0, "neg", NumericalValue::i64(-1)).ok());
    EXPECT_FALSE(w.record_column_type("neg", ColumnType::U64, false).ok());
    TempFile f(serialize(w, 2));
    auto col = only_column(open_reader(f), "f");
    EXPECT_EQ(col.type, ColumnType::U64);
    EXPECT_EQ(all_rows(col, 2), (std::vector<std::vector<uint64_t>>{{}, {5}}));
}

TEST(Columnar, ReaderRefusals) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_numerical(0, "n", NumericalValue::f64(-2.5)).ok());
    auto bytes = serialize(w, 1);
    auto v2 = bytes;
    // Eight bytes from the end is the low byte of the little-endian version, so this turns version
    // 1 into 2.
    v2[v2.size() - 8] = 2;
    TempFile f2(v2);
    auto r = ColumnarReader::open(f2.slice());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Invalid data");
    // A key whose type code is 9.
    std::vector<std::vector<uint8_t>> keys = {{'x', 0, 9}};
    // A table and footer built by hand, with no column data. The range 0 to 0 is valid there, so
    // the type code is the only reason for a refusal.
    auto table = sstable::build_table(sstable::ValueKind::Range, keys, {sstable::Range{0, 0}});
    std::vector<uint8_t> file = table;
    uint8_t tail[20];
    common::store_u64_le(table.size(), tail);
    common::store_u32_le(0, tail + 8);
    std::memcpy(tail + 12, kFooterTail, 8);
    file.insert(file.end(), tail, tail + 20);
    TempFile f9(file);
    // Opening succeeds because the type codes in the keys are checked only when columns are listed
    // or looked up.
    auto reader = open_reader(f9);
    auto listed = reader.list_columns();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message, "Unknown column code `9`");
    // The lenient open of an F64 column gives the stored numbers.
    TempFile f(bytes);
    auto handles = open_reader(f).read_columns("n").value();
    auto lenient = handles[0].open_u64_lenient();
    ASSERT_TRUE(lenient.ok());
    ASSERT_TRUE(lenient->has_value());
    EXPECT_EQ((*lenient)->values->get_val(0), f64_to_u64(-2.5));
}

TEST(Columnar, FirstValueView) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("m", ColumnType::U64, false).ok());
    ASSERT_TRUE(w.record_numerical(0, "m", NumericalValue::u64(4)).ok());
    ASSERT_TRUE(w.record_numerical(0, "m", NumericalValue::u64(2)).ok());
    ASSERT_TRUE(w.record_numerical(2, "m", NumericalValue::u64(9)).ok());
    TempFile f(serialize(w, 3));
    auto col = only_column(open_reader(f), "m");
    // 77 stands in for rows without a value; row 0 yields 4, the first recorded value and not the
    // smallest.
    FirstValueView view(col.index, col.values, 77);
    EXPECT_EQ(view.num_vals(), 3u);
    EXPECT_EQ(view.get_val(0), 4u);
    EXPECT_EQ(view.get_val(1), 77u);
    EXPECT_EQ(view.get_val(2), 9u);
    std::vector<uint32_t> rows;
    // Row 1 matches 5 to 100 through its default of 77, and the end of 50 is cut to the 3 rows.
    view.row_ids_in_value_range(5, 100, 0, 50, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace lumidex::columnar
