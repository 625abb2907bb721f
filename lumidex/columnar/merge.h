// Merges the columnar files of several segments into one: columns grouped by
// name and type category, one merged type each, the column index rebuilt for
// the new row order, values re-encoded, and term dictionaries merged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/columnar/columnar.h"
#include "lumidex/columnar/columnar_writer.h"

namespace lumidex::columnar {

struct RowAddr {
    uint32_t segment_ord = 0;
    uint32_t row_id = 0;
};

struct MergeRowOrder {
    enum class Kind { Stack, Shuffled };
    Kind kind = Kind::Stack;
    // Stack: entry i = rows of segments 0..i together.
    std::vector<uint32_t> cumulated_row_ids;
    // Shuffled: new row -> old row; one alive set per input (null: all alive).
    std::vector<RowAddr> new_row_id_to_old_row_id;
    std::vector<std::shared_ptr<const bitpacker::AliveBitSet>> alive_bitsets;

    static MergeRowOrder stack(std::span<const ColumnarReader* const> readers);
    static MergeRowOrder shuffled(std::vector<RowAddr> new_to_old,
                                  std::vector<std::shared_ptr<const bitpacker::AliveBitSet>> alive);
    uint32_t num_rows() const;
};

// One entry per input; nullopt where the input lacks the column, which counts
// as an Empty index so that values and rows stay aligned.
SerializableColumnIndex merge_column_index(const std::vector<std::optional<ColumnIndex>>& indexes,
                                           const MergeRowOrder& order);

// Old ordinal -> new ordinal, one list per input.
struct TermOrdinalMapping {
    std::vector<std::vector<uint64_t>> per_segment;
};

// Writes the merged keys-only dictionary of the inputs' Bytes or Str columns
// (nullptr where an input lacks it); in a shuffled merge, terms used by no
// alive row are left out.
IoResult<TermOrdinalMapping> serialize_merged_dict(const std::vector<const DynamicColumn*>& columns,
                                                   const MergeRowOrder& order, Writer& out);

IoResult<void> merge_columnar(std::span<const ColumnarReader* const> readers,
                              const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                              const MergeRowOrder& order, Writer& out);

}  // namespace lumidex::columnar
