// Collects a new segment's column values row by row as compact operation
// lists and writes them as one columnar file. Numerical types, cardinality and
// dictionary order are decided from what was recorded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidex/columnar/columnar.h"
#include "lumidex/sstable/column_dictionary.h"

namespace lumidex::columnar {

struct NumericalValue {
    NumericalType type = NumericalType::U64;
    uint64_t bits = 0;  // I64 two's complement, U64 as is, F64 IEEE bits

    static NumericalValue i64(int64_t v) { return {NumericalType::I64, static_cast<uint64_t>(v)}; }
    static NumericalValue u64(uint64_t v) { return {NumericalType::U64, v}; }
    static NumericalValue f64(double v);
    std::string debug_text() const;  // e.g. U64(5)
};

// Accepts values while all fit I64 / U64, or only the forced type.
class CompatibleNumericalTypes {
public:
    bool is_type_accepted(NumericalType t) const;
    IoResult<void> accept_value(NumericalValue v);
    void force(NumericalType t) { forced_ = t; }
    NumericalType to_numerical_type() const;

private:
    bool all_i64_ = true;
    bool all_u64_ = true;
    std::optional<NumericalType> forced_;
};

class ColumnarWriter {
public:
    IoResult<void> record_column_type(std::string_view name, ColumnType type, bool sort_values_within_row);
    IoResult<void> record_numerical(uint32_t row, std::string_view name, NumericalValue value);
    IoResult<void> record_datetime(uint32_t row, std::string_view name, int64_t micros);
    IoResult<void> record_bool(uint32_t row, std::string_view name, bool value);
    IoResult<void> record_ip_addr(uint32_t row, std::string_view name, common::u128 value);
    IoResult<void> record_str(uint32_t row, std::string_view name, std::string_view text);
    IoResult<void> record_bytes(uint32_t row, std::string_view name, Bytes bytes);

    // Bytes held by the recorded operations and column states.
    uint64_t mem_usage() const;

    // Rows ordered by the numerical column's values (as 32-bit floats): entry
    // = old row at new position. Refused (invalid input) when some row has no
    // value before a row that has one, or several values: such a column gives
    // no permutation. No numerical column of that name: empty list.
    IoResult<std::vector<uint32_t>> sort_order(std::string_view name, uint32_t num_rows, bool reversed) const;

    // old_to_new maps each recorded row to its row in the written file.
    IoResult<void> serialize(uint32_t num_rows, const std::vector<uint32_t>* old_to_new, Writer& out) const;

    struct ColumnState {
        std::optional<uint32_t> last_row;
        std::vector<uint8_t> ops;
        Cardinality cardinality = Cardinality::Full;
        // numerical
        CompatibleNumericalTypes numerical;
        // bytes and text
        sstable::ColumnDictionaryBuilder dictionary;
        bool sort_values_within_row = false;

        void record(uint32_t row, uint8_t meta, const uint8_t* payload, size_t len);
    };

private:
    IoResult<void> record_bytes_impl(uint32_t row, std::string_view name, Bytes bytes, ColumnType t);
    ColumnState& column(ColumnType category, std::string_view name);
    // Numerical columns are keyed under I64 whatever their final type.
    std::map<std::pair<ColumnType, std::string>, ColumnState> columns_;
};

}  // namespace lumidex::columnar
