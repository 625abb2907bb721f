// Fast-field values of a segment under construction, one column per fast
// field, written as the segment's ".fast" file through the columnar writer.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/src/schema/schema.h"

namespace lumidex {

class FastFieldsWriter {
public:
    static LumidexResult<FastFieldsWriter> from_schema(const Schema& schema);
    // Values must fit their fields (the segment writer checks documents
    // first); JSON values are refused, their column walk is not built.
    IoResult<void> add_document(const Document& doc);
    uint64_t mem_usage() const { return columnar_.mem_usage(); }
    uint32_t num_docs() const { return num_docs_; }
    IoResult<void> serialize(common::Writer& out, const std::vector<uint32_t>* old_to_new) const;
    const columnar::ColumnarWriter& columnar() const { return columnar_; }

private:
    columnar::ColumnarWriter columnar_;
    std::vector<std::optional<std::string>> names_;
    std::vector<common::DatePrecision> precisions_;
    uint32_t num_docs_ = 0;
};

}  // namespace lumidex
