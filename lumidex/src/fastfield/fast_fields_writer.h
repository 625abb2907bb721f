// Fast-field values of a segment under construction, one column per fast
// field, written as the segment's ".fast" file through the columnar writer.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/common/io_error.h"
#include "lumidex/src/schema/schema.h"

namespace lumidex {

using common::IoResult;

class FastFieldsWriter {
public:
    static LumidexResult<FastFieldsWriter> from_schema(const Schema& schema);
    // Values must fit their fields (the segment writer checks documents
    // first). A JSON object gives one column per member path and value type.
    IoResult<void> add_document(const Document& doc);
    uint64_t mem_usage() const { return columnar_.mem_usage(); }
    uint32_t num_docs() const { return num_docs_; }
    IoResult<void> serialize(common::Writer& out, const std::vector<uint32_t>* old_to_new) const;
    const columnar::ColumnarWriter& columnar() const { return columnar_; }

    // Object and array levels below a JSON field's top object that are
    // still recorded.
    static constexpr int kJsonDepth = 20;

private:
    IoResult<void> record_json_object(uint32_t row, const vellora::codec::Value& object, bool expand_dots, int depth);
    IoResult<void> record_json_value(uint32_t row, const vellora::codec::Value& value, bool expand_dots, int depth);
    columnar::ColumnarWriter columnar_;
    std::vector<std::optional<std::string>> names_;
    std::vector<common::DatePrecision> precisions_;
    std::vector<bool> expand_dots_;
    std::string json_path_buffer_;
    uint32_t num_docs_ = 0;
};

}  // namespace lumidex
