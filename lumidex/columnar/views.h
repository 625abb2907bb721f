// One value per row over any column: the row's first value, or a default.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumidex/columnar/column_index.h"
#include "lumidex/columnar/column_values.h"

namespace lumidex::columnar {

// Lets a column with zero, one or many values per row be read by row number. The index turns a row
// into a range of positions in the value store, and get_val() reads the first of them; bulk reads
// and range scans both go through that lookup.
class FirstValueView {
public:
    FirstValueView(ColumnIndex index, ColumnValuesPtr values, uint64_t default_value)
        : index_(std::move(index)), values_(std::move(values)), default_(default_value) {}

    uint32_t num_vals() const { return index_.num_rows(); }
    uint64_t get_val(uint32_t row) const {
        auto [a, b] = index_.value_row_range(row);
        // The range is half-open: [4, 6) reads position 4, while [4, 4) is a row without values
        // and gives the default.
        return a < b ? values_->get_val(a) : default_;
    }
    void get_vals(std::span<const uint32_t> rows, std::span<uint64_t> out) const {
        if (rows.size() != out.size()) common::panic("assertion failed: idxs.len() == output.len()");
        for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
    }
    uint64_t min_value() const { return values_->min_value(); }
    uint64_t max_value() const { return values_->max_value(); }
    void row_ids_in_value_range(uint64_t lo, uint64_t hi, uint32_t first, uint32_t last,
                                std::vector<uint32_t>& out) const {
        // A last beyond the row count is clamped, and a first at or past the end adds nothing.
        uint32_t end = std::min(last, num_vals());
        for (uint32_t r = first; r < end; ++r) {
            uint64_t v = get_val(r);
            // Both bounds are inclusive, and a row without values can match through its default.
            if (lo <= v && v <= hi) out.push_back(r);
        }
    }

private:
    ColumnIndex index_;
    ColumnValuesPtr values_;
    uint64_t default_;
};

}  // namespace lumidex::columnar
