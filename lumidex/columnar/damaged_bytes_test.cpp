// Every truncation and every single-byte change (XOR 0xFF) of the stored
// records gives an error or a result, never a read outside the bytes. The
// error is always one of damage: data that does not hold, with the reader's
// text for it, or bytes that end too soon.
#include <gtest/gtest.h>

#include <optional>

#include "lumidex/columnar/columnar.h"
#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/columnar/test_files.h"

namespace lumidex::columnar {
namespace {

// Reads everything a reader of the bytes can reach; returns false on an error.
bool read_all_values(const ColumnValues& v) {
    uint64_t sum = 0;
    for (uint32_t r = 0; r < v.num_values(); ++r) sum += v.get_val(r);
    std::vector<uint32_t> rows;
    // Passing the column's own bounds sends a damaged minimum or maximum through the scan as well.
    v.row_ids_in_value_range(v.min_value(), v.max_value(), 0, v.num_values(), rows);
    return sum != 1;  // keep the loop
}

// Goes from rows through the index to value positions and uses those on the values without a check
// of its own. An index that opened although it points past the values would therefore show up
// here. The pointers are tested because a column need not have all of them.
bool read_column(const DynamicColumn& c) {
    uint32_t rows = c.index.num_rows();
    for (uint32_t r = 0; r < rows; ++r) {
        auto [a, b] = c.index.value_row_range(r);
        for (uint32_t i = a; i < b; ++i) {
            if (c.values) (void)c.values->get_val(i);
            if (c.u128_values) (void)c.u128_values->get_val(i);
        }
    }
    if (c.index.kind() == ColumnIndex::Kind::Optional) {
        const auto& o = c.index.optional();
        (void)o.iter_rows();
        for (uint32_t k = 0; k < o.num_non_null_rows(); ++k) (void)o.select(k);
    }
    if (c.values) read_all_values(*c.values);
    if (c.u128_values) {
        std::vector<uint32_t> out;
        c.u128_values->row_ids_in_value_range(0, ~static_cast<common::u128>(0), 0, c.u128_values->num_values(), out);
    }
    if (c.dictionary) {
        std::vector<uint8_t> key;
        // Stops at 64 terms so that a damaged term count can't keep the loop running for long. The
        // result is dropped, as only the read matters.
        for (uint64_t o = 0; o < c.dictionary->num_terms() && o < 64; ++o) (void)c.dictionary->term_for_ordinal(o, key);
    }
    return true;
}

::testing::AssertionResult damage_error(const common::IoError& e) {
    // Accepts two kinds. Invalid data needs some text, while an early end must carry one of two
    // exact messages, so rewording those in the reader makes these tests fail.
    if (e.kind == common::IoErrorKind::InvalidData && !e.message.empty()) return ::testing::AssertionSuccess();
    if (e.kind == common::IoErrorKind::UnexpectedEof &&
        (e.message == "failed to fill whole buffer" || e.message == "Failed to deserialize column index. Empty buffer.")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not a damage error: " << e.to_string();
}

// Opens a whole file and reads every column it lists; false on any error,
// each of which must be one of damage.
bool read_file(const ownedbytes::FileSlice& slice) {
    auto reader = ColumnarReader::open(slice);
    if (!reader.ok()) {
        EXPECT_TRUE(damage_error(reader.error()));
        return false;
    }
    auto cols = reader->list_columns();
    if (!cols.ok()) {
        EXPECT_TRUE(damage_error(cols.error()));
        return false;
    }
    bool ok = true;
    for (auto& [name, handle] : *cols) {
        // A column that fails to open makes the result false, but the loop goes on so that the
        // other columns' errors are checked too.
        auto col = handle.open();
        if (!col.ok()) {
            EXPECT_TRUE(damage_error(col.error())) << name;
            ok = false;
            continue;
        }
        read_column(*col);
        auto all = reader->read_columns(name);
        if (!all.ok()) {
            EXPECT_TRUE(damage_error(all.error())) << name;
        }
    }
    return ok;
}

// Builds one file with several row layouts. num skips rows with r % 4 == 1, so 30 of the 40 have a
// value, from -50 to 1471; full and flag have one in every row; tag has a second value in every
// fifth row; ip has one in even rows.
std::vector<uint8_t> sample_file() {
    ColumnarWriter w;
    for (uint32_t r = 0; r < 40; ++r) {
        if (r % 4 != 1) {
            EXPECT_TRUE(w.record_numerical(r, "num", NumericalValue::i64(static_cast<int64_t>(r * r) - 50)).ok());
        }
        EXPECT_TRUE(w.record_numerical(r, "full", NumericalValue::u64(1000 + r * 3)).ok());
        EXPECT_TRUE(w.record_str(r, "tag", r % 3 == 0 ? "red" : "blue").ok());
        if (r % 5 == 0) {
            EXPECT_TRUE(w.record_str(r, "tag", "green").ok());
        }
        if (r % 2 == 0) {
            // The cast comes before the shift, since shifting a 32-bit r by 64 would be undefined.
            // Neighbouring addresses lie 2^65 apart, which leaves wide blanks.
            EXPECT_TRUE(w.record_ip_addr(r, "ip", static_cast<common::u128>(r) << 64 | 7).ok());
        }
        EXPECT_TRUE(w.record_bool(r, "flag", r % 7 == 0).ok());
    }
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    EXPECT_TRUE(w.serialize(40, nullptr, sink).ok());
    return out;
}

TEST(DamagedBytes, WholeColumnarFile) {
    auto good = sample_file();
    {
        testing::TempFile f(good);
        // The intact file must read through first, or the refusals below would prove nothing.
        ASSERT_TRUE(read_file(f.slice()));
    }
    // Truncations break the footer: always an error.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(read_file(ownedbytes::FileSlice(cut))) << "length " << n;
    }
    size_t refused = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        // XOR with 0xFF flips all eight bits, so the byte is sure to change. The result may still
        // be a valid value, so the test asks for at least one refusal and not for all.
        bad[i] ^= 0xFF;
        refused += read_file(ownedbytes::FileSlice(bad)) ? 0 : 1;
    }
    EXPECT_GT(refused, 0u);
}

// `open` gives the opening's error, or none when the bytes opened (and were
// read through). Every error must be one of damage; every truncation is
// refused; some byte changes are.
template <class Open>
void damage_record(const std::vector<uint8_t>& good, Open&& open) {
    for (size_t n = 0; n < good.size(); ++n) {
        const std::optional<common::IoError> e =
            open(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        // ASSERT rather than EXPECT, because the next check dereferences e. It ends this call
        // only; the calling test goes on.
        ASSERT_TRUE(e.has_value()) << "a record cut to " << n << " of " << good.size() << " bytes opened";
        EXPECT_TRUE(damage_error(*e)) << "cut to " << n;
    }
    size_t refused = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        bad[i] ^= 0xFF;
        if (const auto e = open(bad)) {
            EXPECT_TRUE(damage_error(*e)) << "byte " << i;
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
}

TEST(DamagedBytes, CodecRecords) {
    std::vector<uint64_t> values;
    // Most values fall along 50000 - 3i, while every eleventh lies on a rising line that reaches
    // 693000, so no single straight line fits them closely.
    for (uint64_t i = 0; i < 700; ++i) values.push_back(i % 11 == 0 ? i * 1000 : 50000 - i * 3);
    for (CodecType c : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
        std::vector<uint8_t> rec;
        common::VecWriter w(rec);
        // A list of one leaves no choice of codec, so each stored form is damaged in turn.
        std::vector<CodecType> codecs{c};
        ASSERT_TRUE(serialize_column_values(values, codecs, w).ok());
        damage_record(rec, [](std::vector<uint8_t> b) -> std::optional<common::IoError> {
            auto col = open_column_values(OwnedBytes(std::move(b)));
            if (!col.ok()) return col.error();
            read_all_values(**col);
            return std::nullopt;
        });
    }
}

TEST(DamagedBytes, CompactSpaceAndColumnIndex) {
    // Two blanks are cut, which leaves the ranges 1..5, 900 and 2^40 with codes 1 to 7 in three
    // bits. While the ranges are intact, 0 is the only code out of bounds.
    std::vector<common::u128> ips = {1, 2, 3, 900, 900, 900, 1ULL << 40, 5};
    std::vector<uint8_t> rec;
    common::VecWriter w(rec);
    ASSERT_TRUE(serialize_u128_column_values(U128VecSource(ips), w).ok());
    damage_record(rec, [](std::vector<uint8_t> b) -> std::optional<common::IoError> {
        auto col = open_u128_column_values(OwnedBytes(std::move(b)));
        if (!col.ok()) return col.error();
        for (uint32_t r = 0; r < (*col)->num_values(); ++r) (void)(*col)->get_val(r);
        std::vector<uint32_t> out;
        (*col)->row_ids_in_value_range(2, 1000, 0, 100, out);
        return std::nullopt;
    });
    // Both indexes describe four values. In the second, entries r and r + 1 bound row r's values:
    // row 0 has two, row 1 none, rows 2 and 3 one each.
    for (auto idx : {SerializableColumnIndex::optional({0, 3, 70000, 70001}, 140000),
                     SerializableColumnIndex::multivalued({0, 2, 2, 3, 4})}) {
        std::vector<uint8_t> bytes;
        common::VecWriter iw(bytes);
        ASSERT_TRUE(serialize_column_index(idx, iw).ok());
        damage_record(bytes, [](std::vector<uint8_t> b) -> std::optional<common::IoError> {
            auto opened = open_column_index(OwnedBytes(std::move(b)), 4);
            if (!opened.ok()) return opened.error();
            DynamicColumn c;
            c.index = *opened;
            // Holds exactly the four values announced to open_column_index, so a position above 3
            // that got through the opening would read outside the list.
            c.values = std::make_shared<VecColumn>(std::vector<uint64_t>{1, 2, 3, 4});
            read_column(c);
            return std::nullopt;
        });
    }
    // One dense block, damaged byte by byte in its table and first words.
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < 6000; ++r) rows.push_back(r * 3);
    std::vector<uint8_t> dense;
    common::VecWriter dw(dense);
    ASSERT_TRUE(serialize_column_index(SerializableColumnIndex::optional(rows, 20000), dw).ok());
    size_t dense_refused = 0;
    // Goes byte by byte through the first 64 bytes and near the end, and in steps of 97 between,
    // because each accepted change leads to a read of the whole column.
    for (size_t i = 0; i < dense.size(); i += (i < 64 || i + 16 > dense.size()) ? 1 : 97) {
        auto bad = dense;
        bad[i] ^= 0xFF;
        auto opened = open_column_index(OwnedBytes(bad), 6000);
        if (!opened.ok()) {
            EXPECT_TRUE(damage_error(opened.error())) << "byte " << i;
            ++dense_refused;
            continue;
        }
        DynamicColumn c;
        c.index = *opened;
        std::vector<uint64_t> v(6000, 1);
        c.values = std::make_shared<VecColumn>(v);
        read_column(c);
    }
    EXPECT_GT(dense_refused, 0u) << "the block's rank counters are checked";
}

}  // namespace
}  // namespace lumidex::columnar
