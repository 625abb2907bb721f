// The ".fast" columnar file: column data in key order, a sorted string table
// of column keys (name, 0x00, type code) with byte ranges, and a 20-byte
// footer (table length, row count, version 1, magic). Its serializer and reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidex/columnar/column_index.h"
#include "lumidex/columnar/column_values.h"
#include "lumidex/columnar/compact_space.h"
#include "lumidex/ownedbytes/owned_bytes.h"
#include "lumidex/sstable/sstable.h"

namespace lumidex::columnar {

using ownedbytes::FileSlice;

enum class ColumnType : uint8_t { I64 = 0, U64 = 1, F64 = 2, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7 };
enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };

std::string_view column_type_name(ColumnType t);
std::string_view numerical_type_name(NumericalType t);
inline bool is_numerical(ColumnType t) { return static_cast<uint8_t>(t) <= 2; }

inline constexpr uint8_t kFooterTail[8] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42};
constexpr size_t kFooterLen = 20;

class ColumnarSerializer {
public:
    explicit ColumnarSerializer(Writer& out);
    // Keys must arrive strictly increasing; everything written to `column()`
    // between start and end belongs to the column.
    void start_column(std::string_view name, ColumnType type);
    Writer& column() { return counter_; }
    IoResult<void> end_column();
    IoResult<void> finalize(uint32_t num_rows);

private:
    common::CountingWriter counter_;
    std::vector<uint8_t> table_;
    common::VecWriter table_sink_;
    sstable::Writer keys_;
    std::vector<uint8_t> key_;
    uint64_t start_ = 0;
};

// One opened column: the index and the values (u64 stored representation;
// 128-bit for IpAddr), plus the term dictionary of Bytes and Str columns.
struct DynamicColumn {
    ColumnType type = ColumnType::U64;
    ColumnIndex index = ColumnIndex::empty();
    ColumnValuesPtr values;            // all types but IpAddr
    U128ColumnValuesPtr u128_values;   // IpAddr
    std::shared_ptr<const sstable::Dictionary> dictionary;  // Bytes, Str

    uint32_t num_rows() const { return index.num_rows(); }
    // All values of a row, in stored u64 form.
    std::vector<uint64_t> row_values(uint32_t row) const;
    std::optional<uint64_t> first_value(uint32_t row) const;
};

// Index and u64 values of a column (the u64 view of any u64-backed column).
struct U64Column {
    ColumnIndex index = ColumnIndex::empty();
    ColumnValuesPtr values;
};

class DynamicColumnHandle {
public:
    DynamicColumnHandle(FileSlice slice, ColumnType type) : slice_(std::move(slice)), type_(type) {}
    ColumnType column_type() const { return type_; }
    const FileSlice& file_slice() const { return slice_; }
    IoResult<DynamicColumn> open() const;
    // I64, U64, F64, DateTime: stored numbers; Bytes, Str: ordinals; else none.
    IoResult<std::optional<U64Column>> open_u64_lenient() const;

private:
    FileSlice slice_;
    ColumnType type_;
};

// Opens the bytes of one column of the given type.
IoResult<DynamicColumn> open_column(OwnedBytes bytes, ColumnType type);

class ColumnarReader {
public:
    static IoResult<ColumnarReader> open(FileSlice file);
    uint32_t num_rows() const { return num_rows_; }
    IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> list_columns() const;
    IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;

private:
    ColumnarReader(sstable::Dictionary keys, FileSlice data, uint32_t rows)
        : keys_(std::make_shared<sstable::Dictionary>(std::move(keys))), data_(std::move(data)), num_rows_(rows) {}
    IoResult<std::optional<std::pair<std::string, DynamicColumnHandle>>> entry(Bytes key, sstable::Range r) const;
    std::shared_ptr<const sstable::Dictionary> keys_;
    FileSlice data_;
    uint32_t num_rows_;
};

}  // namespace lumidex::columnar
