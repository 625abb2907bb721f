// The row-to-value index in front of every column: Full (one value per row),
// Optional (present rows in blocks of 65,536, dense bit sets or sparse lists)
// and Multivalued (start offsets of each row's values).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lumidex/columnar/column_values.h"

namespace lumidex::columnar {

enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

constexpr uint32_t kOptionalBlockRows = 65536;
constexpr uint32_t kDenseBlockThreshold = 5120;
constexpr size_t kDenseBlockBytes = 10240;

// Re-iterable sequence of u32 (row ids or start offsets).
class U32Source {
public:
    virtual ~U32Source() = default;
    virtual void for_each(const std::function<void(uint32_t)>& f) const = 0;
};

class U32VecSource final : public U32Source {
public:
    explicit U32VecSource(std::vector<uint32_t> v) : v_(std::move(v)) {}
    void for_each(const std::function<void(uint32_t)>& f) const override {
        for (uint32_t x : v_) f(x);
    }

private:
    std::vector<uint32_t> v_;
};

struct SerializableColumnIndex {
    Cardinality cardinality = Cardinality::Full;
    uint32_t num_rows = 0;                    // Optional
    std::shared_ptr<const U32Source> rows;    // Optional: non-null rows, increasing
    std::shared_ptr<const U32Source> starts;  // Multivalued: num_rows + 1 offsets

    static SerializableColumnIndex full() { return {}; }
    static SerializableColumnIndex optional(std::vector<uint32_t> non_null, uint32_t num_rows);
    static SerializableColumnIndex multivalued(std::vector<uint32_t> start_offsets);
};

// Returns the number of bytes written, code byte included.
IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, Writer& out);
IoResult<void> serialize_optional_index(const U32Source& rows, uint32_t num_rows, Writer& out);

struct OptionalBlockMeta {
    bool dense = false;
    uint16_t num_vals = 0;  // sparse only
    uint32_t non_null_rows_before_block = 0;
    uint32_t start_byte_offset = 0;
};

class OptionalIndex {
public:
    // Checks the block table against the bytes: ids increasing and inside
    // num_rows, every payload inside the block data.
    static IoResult<OptionalIndex> open(OwnedBytes bytes);

    uint32_t num_rows() const { return num_rows_; }
    uint32_t num_non_null_rows() const { return num_non_null_rows_; }
    bool contains(uint32_t row) const;
    // Present rows below `row` (its value position when present).
    uint32_t rank(uint32_t row) const;
    // Requires rank < num_non_null_rows.
    uint32_t select(uint32_t rank) const;
    std::vector<uint32_t> iter_rows() const;
    // (present, rank) in one lookup.
    std::pair<bool, uint32_t> lookup(uint32_t row) const;

private:
    OwnedBytes data_;
    std::shared_ptr<const std::vector<OptionalBlockMeta>> metas_;
    uint32_t num_rows_ = 0;
    uint32_t num_non_null_rows_ = 0;
};

class ColumnIndex {
public:
    enum class Kind { Empty, Full, Optional, Multivalued };

    static ColumnIndex empty() { return ColumnIndex(Kind::Empty); }
    static ColumnIndex full(uint32_t num_rows) {
        ColumnIndex c(Kind::Full);
        c.full_rows_ = num_rows;
        return c;
    }

    Kind kind() const { return kind_; }
    Cardinality cardinality() const;
    uint32_t num_rows() const;
    // Half-open range of value positions of the row; (0, 0) when it has none.
    std::pair<uint32_t, uint32_t> value_row_range(uint32_t row) const;
    const OptionalIndex& optional() const { return *optional_; }
    const ColumnValues& start_offsets() const { return *starts_; }

private:
    friend IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t num_values);
    explicit ColumnIndex(Kind k) : kind_(k) {}
    Kind kind_;
    uint32_t full_rows_ = 0;
    std::shared_ptr<const OptionalIndex> optional_;
    ColumnValuesPtr starts_;
    uint32_t multi_values_ = 0;  // values of a multivalued column
};

// `num_values` is the number of values the column holds: the index is checked
// against it (Optional: present rows; Multivalued: offsets rise from 0 to it),
// so every value position it gives is a valid row of the values.
IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t num_values);

}  // namespace lumidex::columnar
