// u64 column values: the statistics header, the Bitpacked, Linear and
// BlockwiseLinear codecs with their size estimates, the codec choice, and the
// order-preserving mappings that let every numeric type share these codecs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"

namespace lumidex::columnar {

using common::Bytes;
using common::IoError;
using common::IoResult;
using common::Writer;
using ownedbytes::OwnedBytes;

// Order-preserving mappings onto u64: a < b gives to_u64(a) < to_u64(b).
inline uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (1ULL << 63); }
inline int64_t u64_to_i64(uint64_t u) { return static_cast<int64_t>(u ^ (1ULL << 63)); }
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t u);

struct ValueStats {
    uint64_t min_value = 0;
    uint64_t max_value = 0;
    uint64_t gcd = 1;
    uint32_t num_rows = 0;

    IoResult<void> serialize(Writer& out) const;
    // Refuses gcd 0 ("GCD of 0 is forbidden").
    static IoResult<ValueStats> deserialize(Bytes& cursor);
    uint64_t num_bytes() const;
};

// intercept + ((x * slope) >> 32), the product signed, all wrapping.
struct Line {
    uint64_t slope = 0;
    uint64_t intercept = 0;

    uint64_t eval(uint32_t x) const {
        int64_t p = static_cast<int64_t>(static_cast<uint64_t>(x) * slope);
        return intercept + static_cast<uint64_t>(p >> 32);
    }
    static Line train(std::span<const uint64_t> values);  // at least one value
    IoResult<void> serialize(Writer& out) const;
    static IoResult<Line> deserialize(Bytes& cursor);
    uint64_t num_bytes() const;
};

// Read interface of a column of u64 values (value index 0..n-1 = "rows").
class ColumnValues {
public:
    virtual ~ColumnValues() = default;
    virtual uint64_t get_val(uint32_t row) const = 0;
    virtual uint32_t num_values() const = 0;
    virtual uint64_t min_value() const = 0;
    virtual uint64_t max_value() const = 0;

    void get_vals(std::span<const uint32_t> rows, std::span<uint64_t> out) const;
    virtual void get_range(uint32_t start, std::span<uint64_t> out) const;
    // Appends every row of [start, min(end, num_values)) whose value is in [lo, hi].
    virtual void row_ids_in_value_range(uint64_t lo, uint64_t hi, uint32_t start, uint32_t end,
                                        std::vector<uint32_t>& out) const;
};
using ColumnValuesPtr = std::shared_ptr<const ColumnValues>;

// In-memory values (estimator input, tests and merges).
class VecColumn final : public ColumnValues {
public:
    explicit VecColumn(std::vector<uint64_t> values);
    uint64_t get_val(uint32_t row) const override { return values_[row]; }
    uint32_t num_values() const override { return static_cast<uint32_t>(values_.size()); }
    uint64_t min_value() const override { return min_; }
    uint64_t max_value() const override { return max_; }

private:
    std::vector<uint64_t> values_;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
};

enum class CodecType : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// A sequence that can be walked any number of times, the same values each time.
class U64Source {
public:
    virtual ~U64Source() = default;
    virtual void for_each(const std::function<void(uint64_t)>& f) const = 0;
};

class VecSource final : public U64Source {
public:
    explicit VecSource(std::span<const uint64_t> values) : values_(values) {}
    void for_each(const std::function<void(uint64_t)>& f) const override {
        for (uint64_t v : values_) f(v);
    }

private:
    std::span<const uint64_t> values_;
};

// Writes one code byte and the body of the candidate with the smallest
// estimate (ties keep the earlier candidate).
IoResult<void> serialize_column_values(const U64Source& values, std::span<const CodecType> codecs, Writer& out);
IoResult<void> serialize_column_values(std::span<const uint64_t> values, std::span<const CodecType> codecs,
                                       Writer& out);

// `bytes` holds exactly one record. Every stored width and length is checked
// here, so later reads stay inside the bytes.
IoResult<ColumnValuesPtr> open_column_values(OwnedBytes bytes);

inline constexpr CodecType kDefaultCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

}  // namespace lumidex::columnar
