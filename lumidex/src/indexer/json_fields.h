// Indexing a JSON field: the members of its objects become terms made of the
// member path and a typed value, recorded by the field's postings writer.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lumidex/src/core/error.h"
#include "lumidex/src/postings/postings_writer.h"
#include "lumidex/src/schema/value.h"

namespace lumidex::json_utils {

// `values` are one JSON field's values in one document, in document order;
// text on one path continues the positions of earlier text on that path.
// `term_buffer` starts with the field id. A value that is not an object ends
// the walk with a SchemaError; the values before it stay recorded. Without
// an analyzer text values give no terms.
LumidexResult<void> index_field_objects(DocId doc, const std::vector<const Value*>& values, std::string_view field_name,
                                        const TextAnalyzer* analyzer, bool expand_dots, std::string& term_buffer,
                                        PostingsWriter& writer, IndexingContext& ctx);

}  // namespace lumidex::json_utils
