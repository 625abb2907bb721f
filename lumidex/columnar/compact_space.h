// 128-bit column values (IP addresses) in a compact space: the gaps worth
// leaving out are cut from the value space, the remaining ranges are numbered
// from 1, and the codes are bit-packed. Codes keep the value order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumidex/columnar/column_values.h"
#include "lumidex/common/binary.h"

namespace lumidex::columnar {

using common::u128;

struct CompactRange {
    uint64_t compact_start = 0;
    u128 start = 0;
    u128 end = 0;  // inclusive
};

struct CompactSpace {
    std::vector<CompactRange> ranges;

    // The code, or the index of the first range above the value.
    struct ToCompact {
        bool covered = false;
        uint64_t code = 0;
        size_t insert_pos = 0;
    };
    ToCompact to_compact(u128 value) const;
    u128 from_compact(uint64_t code) const;  // code >= 1
    uint64_t amplitude() const;              // 1 without ranges
    IoResult<void> serialize_ranges(Writer& out) const;
};

// Distinct values ascending; blank_cost is 36 bits for written columns.
CompactSpace build_compact_space(std::span<const u128> distinct, uint32_t num_vals, uint32_t blank_cost = 36);

class U128Source {
public:
    virtual ~U128Source() = default;
    virtual void for_each(const std::function<void(u128)>& f) const = 0;
};

class U128VecSource final : public U128Source {
public:
    explicit U128VecSource(std::span<const u128> v) : v_(v) {}
    void for_each(const std::function<void(u128)>& f) const override {
        for (u128 x : v_) f(x);
    }

private:
    std::span<const u128> v_;
};

// The writer side, trained on one pass over the values.
struct CompactSpaceEncoder {
    CompactSpace space;
    u128 min_value = 0;
    u128 max_value = 0;
    uint32_t num_vals = 0;
    uint8_t num_bits = 0;

    static CompactSpaceEncoder train_from(const U128Source& values);
    IoResult<void> compress_into(const U128Source& values, Writer& out) const;
};

class U128ColumnValues {
public:
    virtual ~U128ColumnValues() = default;
    virtual u128 get_val(uint32_t row) const = 0;
    virtual uint32_t num_values() const = 0;
    virtual u128 min_value() const = 0;
    virtual u128 max_value() const = 0;
    virtual void row_ids_in_value_range(u128 lo, u128 hi, uint32_t start, uint32_t end,
                                        std::vector<uint32_t>& out) const = 0;
    void get_range(uint32_t start, std::span<u128> out) const {
        for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(start + static_cast<uint32_t>(i));
    }
};
using U128ColumnValuesPtr = std::shared_ptr<const U128ColumnValues>;

IoResult<void> serialize_u128_column_values(const U128Source& values, Writer& out);
// Checks every code at open (1..amplitude), so reads never leave the ranges.
IoResult<U128ColumnValuesPtr> open_u128_column_values(OwnedBytes bytes);

// IPv6 addresses: 16 bytes, most significant first.
u128 u128_from_be_bytes(const std::array<uint8_t, 16>& b);
std::array<uint8_t, 16> u128_to_be_bytes(u128 v);

}  // namespace lumidex::columnar
