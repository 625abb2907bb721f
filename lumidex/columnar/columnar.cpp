/*
 * Writes a file of typed columns and reads it back. The serializer passes column bytes straight to
 * the output and collects each column's byte range in a key table held in memory; finalize appends
 * that table and the footer. Calls must run start_column, writes through column(), end_column for
 * one column after another, then finalize once. Reading goes the other way: the footer locates the
 * key table, the table yields handles, and a handle reads and decodes its column when opened.
 */
#include "lumidex/columnar/columnar.h"

#include <cstring>

#include "base/utf8.h"
#include "lumidex/common/binary.h"

namespace lumidex::columnar {

std::string_view column_type_name(ColumnType t) {
    switch (t) {
        case ColumnType::I64: return "I64";
        case ColumnType::U64: return "U64";
        case ColumnType::F64: return "F64";
        case ColumnType::Bytes: return "Bytes";
        case ColumnType::Str: return "Str";
        case ColumnType::Bool: return "Bool";
        case ColumnType::IpAddr: return "IpAddr";
        case ColumnType::DateTime: return "DateTime";
    }
    return "?";
}

// The cast is valid because both enums give I64, U64 and F64 the codes 0, 1 and 2.
std::string_view numerical_type_name(NumericalType t) { return column_type_name(static_cast<ColumnType>(t)); }

// ---- serializer

ColumnarSerializer::ColumnarSerializer(Writer& out)
    : counter_(out), table_sink_(table_), keys_(table_sink_, sstable::ValueKind::Range) {
    // Sets capacity only, so the table may outgrow it. keys_ writes through table_sink_ into
    // table_, so the three members must stay declared in the order table_, table_sink_, keys_.
    table_.reserve(100000);
}

// Builds the key as name, 0x00, type code: a Str column "a" gets 61 00 04. The zero sorts below
// any other byte, so "a" precedes "ab". The start offset counts from the first byte written
// through this serializer.
void ColumnarSerializer::start_column(std::string_view name, ColumnType type) {
    key_.assign(name.begin(), name.end());
    key_.push_back(0);
    key_.push_back(static_cast<uint8_t>(type));
    start_ = counter_.written_bytes();
}

IoResult<void> ColumnarSerializer::end_column() {
    return keys_.insert(Bytes(key_), sstable::Range{start_, counter_.written_bytes()});
}

// finish() must come first because it completes table_, whose size goes into the footer. The
// fields after the table take 8 + 4 + 8 bytes, which has to stay equal to kFooterLen, and the
// reader finds them by these offsets.
IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) {
    VL_TRY(keys_.finish());
    VL_TRY(counter_.write_all(table_.data(), table_.size()));
    VL_TRY(common::write_u64(table_.size(), counter_));
    VL_TRY(common::write_u32(num_rows, counter_));
    VL_TRY(counter_.write_all(kFooterTail, sizeof kFooterTail));
    return counter_.flush();
}

// ---- opened columns

std::vector<uint64_t> DynamicColumn::row_values(uint32_t row) const {
    std::vector<uint64_t> out;
    auto [a, b] = index.value_row_range(row);
    for (uint32_t i = a; i < b; ++i) out.push_back(values->get_val(i));
    return out;
}

// Like row_values, this reads `values`, which open_column leaves unset for IpAddr; such columns
// are read through u128_values.
std::optional<uint64_t> DynamicColumn::first_value(uint32_t row) const {
    auto [a, b] = index.value_row_range(row);
    if (a >= b) return std::nullopt;
    return values->get_val(a);
}

namespace {

IoError bad(std::string what) { return common::invalid_data(std::move(what)); }

struct IndexAndValues {
    OwnedBytes index;
    OwnedBytes values;
};

// Layout is index, values, then the index length as a little-endian u32. With 20 bytes and k = 6
// the index is [0, 6) and the values are [6, 16). The first check keeps len - 4 from wrapping
// below zero.
IoResult<IndexAndValues> split_index(const OwnedBytes& bytes) {
    if (bytes.len() < 4) return vellora::err(bad("Column shorter than its length fields"));
    uint32_t k = common::load_u32_le(bytes.data() + bytes.len() - 4);
    if (k > bytes.len() - 4) return vellora::err(bad("Column index length beyond the column"));
    return IndexAndValues{bytes.slice(0, k), bytes.slice(k, bytes.len() - 4)};
}

IoResult<U64Column> open_u64_parts(const OwnedBytes& bytes) {
    VL_TRY_ASSIGN(IndexAndValues parts, split_index(bytes));
    // The values go first because opening the index needs their count.
    VL_TRY_ASSIGN(ColumnValuesPtr values, open_column_values(parts.values));
    VL_TRY_ASSIGN(ColumnIndex index, open_column_index(parts.index, values->num_values()));
    return U64Column{std::move(index), std::move(values)};
}

}  // namespace

IoResult<DynamicColumn> open_column(OwnedBytes bytes, ColumnType type) {
    DynamicColumn col;
    col.type = type;
    switch (type) {
        case ColumnType::IpAddr: {
            VL_TRY_ASSIGN(IndexAndValues parts, split_index(bytes));
            VL_TRY_ASSIGN(col.u128_values, open_u128_column_values(parts.values));
            VL_TRY_ASSIGN(col.index, open_column_index(parts.index, col.u128_values->num_values()));
            return col;
        }
        case ColumnType::Bytes:
        case ColumnType::Str: {
            // Around the index and values these types put the dictionary in front and its length
            // in the last four bytes, so the slice [d, len - 4) is again an index-and-values part
            // with its own length at the end.
            if (bytes.len() < 4) return vellora::err(bad("Column shorter than its length fields"));
            uint32_t d = common::load_u32_le(bytes.data() + bytes.len() - 4);
            if (d > bytes.len() - 4) return vellora::err(bad("Dictionary length beyond the column"));
            VL_TRY_ASSIGN(sstable::Dictionary dict, sstable::Dictionary::open(bytes.slice(0, d), sstable::ValueKind::Unit));
            VL_TRY_ASSIGN(U64Column ords, open_u64_parts(bytes.slice(d, bytes.len() - 4)));
            uint64_t terms = dict.num_terms();
            // Without the test for values, an empty column with an empty dictionary would be
            // refused, since its maximum 0 is not below 0 terms.
            if (ords.values->num_values() > 0 && ords.values->max_value() >= terms)
                return vellora::err(bad("Term ordinal beyond the dictionary"));
            col.dictionary = std::make_shared<sstable::Dictionary>(std::move(dict));
            col.index = std::move(ords.index);
            col.values = std::move(ords.values);
            return col;
        }
        default: {
            VL_TRY_ASSIGN(U64Column c, open_u64_parts(bytes));
            col.index = std::move(c.index);
            col.values = std::move(c.values);
            return col;
        }
    }
}

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
    VL_TRY_ASSIGN(OwnedBytes bytes, slice_.read_bytes());
    return open_column(std::move(bytes), type_);
}

IoResult<std::optional<U64Column>> DynamicColumnHandle::open_u64_lenient() const {
    // These two types give an empty optional, not an error, and nothing is read.
    if (type_ == ColumnType::Bool || type_ == ColumnType::IpAddr) return std::optional<U64Column>();
    VL_TRY_ASSIGN(DynamicColumn col, open());
    return std::optional<U64Column>(U64Column{std::move(col.index), std::move(col.values)});
}

// ---- reader

IoResult<ColumnarReader> ColumnarReader::open(FileSlice file) {
    if (file.len() < kFooterLen) return vellora::err(bad("Invalid data"));
    auto [body, footer_slice] = file.split_from_end(kFooterLen);
    VL_TRY_ASSIGN(OwnedBytes footer, footer_slice.read_bytes());
    uint64_t table_len = common::load_u64_le(footer.data());
    uint32_t rows = common::load_u32_le(footer.data() + 8);
    // Compares version and magic in one go, so another version gets the same error as a foreign
    // file.
    if (std::memcmp(footer.data() + 12, kFooterTail, 8) != 0) return vellora::err(bad("Invalid data"));
    if (table_len > body.len()) return vellora::err(bad("Column key table longer than the body"));
    auto [data, table] = body.split_from_end(table_len);
    VL_TRY_ASSIGN(sstable::Dictionary keys, sstable::Dictionary::open(table, sstable::ValueKind::Range));
    return ColumnarReader(std::move(keys), std::move(data), rows);
}

IoResult<std::optional<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::entry(Bytes key,
                                                                                           sstable::Range r) const {
    using Out = std::optional<std::pair<std::string, DynamicColumnHandle>>;
    if (key.empty()) return vellora::err(bad("Empty column name."));
    uint8_t code = key.back();
    // Checked before the cast below, so a ColumnType is only made from the codes 0 to 7.
    if (code > 7) return vellora::err(bad("Unknown column code `" + std::to_string(code) + "`"));
    if (key.size() < 2 || key[key.size() - 2] != 0) return vellora::err(bad("Column key without its separator"));
    if (r.start > r.end || r.end > data_.len()) return vellora::err(bad("Column byte range outside the column data"));
    Bytes name = key.first(key.size() - 2);
    // Invalid sequences become U+FFFD, one per byte that starts no valid sequence.
    std::string text = vellora::utf8::lossy(common::as_text(name));
    return Out(std::pair{std::move(text), DynamicColumnHandle(data_.slice(r.start, r.end), static_cast<ColumnType>(code))});
}

IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::list_columns() const {
    std::vector<std::pair<std::string, DynamicColumnHandle>> out;
    VL_TRY_ASSIGN(auto stream, keys_->stream());
    while (true) {
        VL_TRY_ASSIGN(bool more, stream.advance());
        if (!more) break;
        VL_TRY_ASSIGN(auto e, entry(stream.key(), stream.value()));
        out.push_back(std::move(*e));
    }
    return out;
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
    // The half-open range from name 0x00 to name 0x01 holds the keys of this name under every type
    // code. For "a" that leaves out "ab", whose second byte is 0x62. A name that is absent gives
    // an empty list.
    std::vector<uint8_t> lo(name.begin(), name.end()), hi(name.begin(), name.end());
    lo.push_back(0);
    hi.push_back(1);
    std::vector<DynamicColumnHandle> out;
    VL_TRY_ASSIGN(auto stream, keys_->range().ge(Bytes(lo)).lt(Bytes(hi)).into_stream());
    while (true) {
        VL_TRY_ASSIGN(bool more, stream.advance());
        if (!more) break;
        VL_TRY_ASSIGN(auto e, entry(stream.key(), stream.value()));
        out.push_back(std::move(e->second));
    }
    return out;
}

}  // namespace lumidex::columnar
