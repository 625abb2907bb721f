// Collects a new segment's column values row by row as compact operation
// lists and writes them as one columnar file. Numerical types, cardinality and
// dictionary order are decided from what was recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidex/columnar/columnar.h"
#include "lumidex/sstable/column_dictionary.h"
#include "lumidex/stacker/arena_hashmap.h"
#include "lumidex/stacker/memory_arena.h"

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

    // The operation arena's pages (1 MiB each) plus 16 bytes per bucket of the
    // column maps; the maps' own arenas and the dictionaries are not counted.
    uint64_t mem_usage() const;

    // Rows ordered by the numerical column's values (as 32-bit floats): entry
    // = old row at new position. Refused (invalid input) when some row has no
    // value before a row that has one, or several values: such a column gives
    // no permutation. No numerical column of that name: empty list.
    IoResult<std::vector<uint32_t>> sort_order(std::string_view name, uint32_t num_rows, bool reversed) const;

    // old_to_new maps each recorded row to its row in the written file.
    IoResult<void> serialize(uint32_t num_rows, const std::vector<uint32_t>* old_to_new, Writer& out) const;

    // One column's state, stored by value in its category's map; its
    // operations are a byte list in the shared arena.
    struct ColumnRecord {
        std::optional<uint32_t> last_row;
        stacker::ExpUnrolledLinkedList ops;
        Cardinality cardinality = Cardinality::Full;
        CompatibleNumericalTypes numerical;  // numerical columns
        uint32_t dictionary = 0;             // bytes and text: index into the dictionaries
        bool sort_values_within_row = false;

        IoResult<void> record(stacker::MemoryArena& arena, uint32_t row, uint8_t meta, const uint8_t* payload,
                              size_t len);
    };

private:
    IoResult<void> record_bytes_impl(uint32_t row, std::string_view name, Bytes bytes, ColumnType t);
    template <class F>
    IoResult<void> update(ColumnType category, std::string_view name, F&& change);
    std::optional<ColumnRecord> find(ColumnType category, std::string_view name) const;
    stacker::ArenaHashMap& map_of(ColumnType category);

    // By category: numerical (keyed under I64 whatever their final type),
    // date-time, bool, IP address, bytes, text.
    stacker::ArenaHashMap numerical_{sizeof(ColumnRecord)};
    stacker::ArenaHashMap datetime_{sizeof(ColumnRecord)};
    stacker::ArenaHashMap bool_{sizeof(ColumnRecord)};
    stacker::ArenaHashMap ip_addr_{sizeof(ColumnRecord)};
    stacker::ArenaHashMap bytes_{sizeof(ColumnRecord)};
    stacker::ArenaHashMap str_{sizeof(ColumnRecord)};
    stacker::MemoryArena arena_;
    std::vector<sstable::ColumnDictionaryBuilder> dictionaries_;
};

}  // namespace lumidex::columnar
