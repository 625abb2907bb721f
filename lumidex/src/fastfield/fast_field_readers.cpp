#include "lumidex/src/fastfield/fast_field_readers.h"

#include "lumidex/src/schema/term.h"

namespace lumidex {
namespace {

using vellora::err;

LumidexError ffr_missing(std::string_view name) {
    return LumidexError::of(LumidexError::Kind::SchemaError,
                            "Field `" + std::string(name) + "` is missing or is not configured as a fast field.");
}

}  // namespace

IoResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file, Schema schema, std::string file_name) {
    VL_TRY_ASSIGN(auto reader, columnar::ColumnarReader::open(fast_file));
    return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(reader)), std::move(schema),
                            std::move(file_name));
}

LumidexError FastFieldReaders::io(IoError e) const {
    if (!name_.empty()) e.message = name_ + ": " + e.message;
    return LumidexError::from_io_error(std::move(e));
}

std::optional<std::string> FastFieldReaders::resolve_field(std::string_view name) const {
    auto found = schema_.find_field(name);
    if (!found) return std::nullopt;
    const FieldEntry& entry = schema_.get_field_entry(found->first);
    if (found->second.empty()) return entry.name();
    if (const auto* json = std::get_if<JsonObjectOptions>(&entry.field_type().options())) {
        return json_utils::column_name_for_path(entry.name(), found->second, json->expand_dots_enabled);
    }
    return std::nullopt;
}

LumidexResult<std::vector<columnar::DynamicColumnHandle>> FastFieldReaders::columns_of(std::string_view name,
                                                                                      bool& found) const {
    found = false;
    auto column_name = resolve_field(name);
    if (!column_name) return std::vector<columnar::DynamicColumnHandle>{};
    found = true;
    auto handles = columnar_->read_columns(*column_name);
    if (!handles.ok()) return err(io(std::move(handles).error()));
    return std::move(handles).value();
}

LumidexResult<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, columnar::ColumnType type) const {
    bool found = false;
    VL_TRY_ASSIGN(auto handles, columns_of(name, found));
    for (auto& h : handles) {
        if (h.column_type() == type) return std::optional<columnar::DynamicColumnHandle>(std::move(h));
    }
    return std::optional<columnar::DynamicColumnHandle>();
}

LumidexResult<columnar::U64Column> FastFieldReaders::u64_column(std::string_view name) const {
    VL_TRY_ASSIGN(auto handle, dynamic_column_handle(name, columnar::ColumnType::U64));
    if (!handle) return err(ffr_missing(name));
    auto col = handle->open();
    if (!col.ok()) return err(io(std::move(col).error()));
    if (!col->values) return err(ffr_missing(name));
    return columnar::U64Column{std::move(col->index), std::move(col->values)};
}

LumidexResult<columnar::DynamicColumn> FastFieldReaders::typed_column(std::string_view name,
                                                                      columnar::ColumnType type) const {
    VL_TRY_ASSIGN(auto handle, dynamic_column_handle(name, type));
    if (!handle) return err(ffr_missing(name));
    auto col = handle->open();
    if (!col.ok()) return err(io(std::move(col).error()));
    return std::move(col).value();
}

LumidexResult<std::optional<StrColumn>> FastFieldReaders::string_column(std::string_view name) const {
    VL_TRY_ASSIGN(auto handle, dynamic_column_handle(name, columnar::ColumnType::Str));
    if (!handle) return std::optional<StrColumn>();
    auto col = handle->open();
    if (!col.ok()) return err(io(std::move(col).error()));
    return std::optional<StrColumn>(StrColumn{std::move(col->index), std::move(col->values), std::move(col->dictionary)});
}

LumidexResult<std::optional<std::pair<columnar::U64Column, columnar::ColumnType>>> FastFieldReaders::u64_lenient_column(
    std::string_view name) const {
    using Out = std::optional<std::pair<columnar::U64Column, columnar::ColumnType>>;
    bool found = false;
    VL_TRY_ASSIGN(auto handles, columns_of(name, found));
    for (const auto& h : handles) {
        auto col = h.open_u64_lenient();
        if (!col.ok()) return err(io(std::move(col).error()));
        if (*col) return Out(std::pair{std::move(**col), h.column_type()});
    }
    return Out();
}

}  // namespace lumidex
