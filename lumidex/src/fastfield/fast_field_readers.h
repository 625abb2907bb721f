// The fast fields of one segment as the searching side asks for them: a
// column by field name (or by a path inside a JSON field) and by value type,
// over the segment's ".fast" columnar file.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumidex/columnar/columnar.h"
#include "lumidex/common/io_error.h"
#include "lumidex/ownedbytes/owned_bytes.h"
#include "lumidex/src/schema/schema.h"

namespace lumidex {

using common::IoResult;
using ownedbytes::FileSlice;

// A string (or facet) column: each row's values are term ordinals of the
// column's dictionary. A column that no document of the segment filled has
// no dictionary and no values.
struct StrColumn {
    columnar::ColumnIndex index = columnar::ColumnIndex::empty();
    columnar::ColumnValuesPtr ords;
    std::shared_ptr<const sstable::Dictionary> dictionary;
    uint64_t num_terms() const { return dictionary ? dictionary->num_terms() : 0; }
};

class FastFieldReaders {
public:
    // `file_name` goes in front of the I/O errors of damaged columns.
    static IoResult<FastFieldReaders> open(const FileSlice& fast_file, Schema schema, std::string file_name = {});

    // The column name of a field or of a path below a JSON field.
    std::optional<std::string> resolve_field(std::string_view name) const;
    LumidexResult<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(std::string_view name,
                                                                                      columnar::ColumnType type) const;
    LumidexResult<columnar::U64Column> u64_column(std::string_view name) const;
    LumidexResult<std::optional<StrColumn>> string_column(std::string_view name) const;
    LumidexResult<std::optional<std::pair<columnar::U64Column, columnar::ColumnType>>> u64_lenient_column(
        std::string_view name) const;
    // The column of that name and type opened whole (index and values); a
    // missing one is the same `SchemaError` as `u64_column`'s.
    LumidexResult<columnar::DynamicColumn> typed_column(std::string_view name, columnar::ColumnType type) const;

    const columnar::ColumnarReader& columnar() const { return *columnar_; }

private:
    FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> c, Schema s, std::string name)
        : columnar_(std::move(c)), schema_(std::move(s)), name_(std::move(name)) {}
    LumidexError io(IoError e) const;
    LumidexResult<std::vector<columnar::DynamicColumnHandle>> columns_of(std::string_view name, bool& found) const;
    std::shared_ptr<const columnar::ColumnarReader> columnar_;
    Schema schema_;
    std::string name_;
};

}  // namespace lumidex
