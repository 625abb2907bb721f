/*
 * Encodes and decodes columns of 64-bit values, choosing among three codecs by estimated size.
 * Writing takes two passes over the source: the first feeds the statistics and one estimator per
 * allowed codec, the second packs the values with the estimator that predicts the fewest bytes.
 * The stored form is a codec byte, the statistics and then the codec's own data. Opening checks
 * the data lengths and returns a reader that decodes rows on demand. A reader must mirror its
 * estimator's serialize step in widths, lines and block layout. Line arithmetic is modulo 2^64, so
 * a difference that wraps is undone on reading.
 */
#include "lumidex/columnar/column_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "lumidex/bitpacker/bitpacker.h"
#include "lumidex/common/binary.h"

namespace lumidex::columnar {

namespace vint = common::vint;
using bitpacker::BitPacker;
using bitpacker::BitUnpacker;
using bitpacker::compute_num_bits;

// Maps doubles to integers that sort the same way. Non-negative values get the top bit set, which
// puts them above the negatives; negatives have all bits flipped, since their raw bits grow as the
// value falls. So 1.0 (0x3FF0...) becomes 0xBFF0... and -1.0 (0xBFF0...) becomes 0x400F..., the
// smaller of the two.
uint64_t f64_to_u64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return (b >> 63) ? ~b : b ^ (1ULL << 63);
}

// Exact inverse of f64_to_u64: a set top bit here marks a value that was non-negative.
double u64_to_f64(uint64_t u) {
    uint64_t b = (u >> 63) ? u ^ (1ULL << 63) : ~u;
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}

// ---- statistics

IoResult<void> ValueStats::serialize(Writer& out) const {
    // The maximum is stored as a count of gcd steps above the minimum: min 10, max 40, gcd 10
    // gives 3. The gcd must not be 0. Field order has to match deserialize.
    VL_TRY(vint::serialize(min_value, out));
    VL_TRY(vint::serialize(gcd, out));
    VL_TRY(vint::serialize((max_value - min_value) / gcd, out));
    return vint::serialize(num_rows, out);
}

// Moves the cursor past the statistics, so callers find the codec's data right where it stops. A
// gcd of 0 is refused because the width computation divides by it.
IoResult<ValueStats> ValueStats::deserialize(Bytes& cursor) {
    ValueStats s;
    VL_TRY_ASSIGN(s.min_value, vint::deserialize(cursor));
    VL_TRY_ASSIGN(s.gcd, vint::deserialize(cursor));
    VL_TRY_ASSIGN(uint64_t amplitude, vint::deserialize(cursor));
    VL_TRY_ASSIGN(uint64_t rows, vint::deserialize(cursor));
    if (s.gcd == 0) return vellora::err(common::invalid_data("GCD of 0 is forbidden"));
    s.max_value = s.min_value + s.gcd * amplitude;
    s.num_rows = static_cast<uint32_t>(rows);
    return s;
}

uint64_t ValueStats::num_bytes() const { return common::num_bytes(*this); }

namespace {

// Gathers minimum, maximum, row count and common divisor in one pass. The divisor is taken over
// distances to the first value, as the minimum is not known until the end; it still divides every
// value's distance to the minimum. For 10, 40, 25 the distances 30 and 15 give gcd 15, and the
// values become steps 0, 2 and 1.
class StatsCollector {
public:
    void collect(uint64_t v) {
        if (!first_) {
            min_ = max_ = v;
        } else {
            min_ = std::min(min_, v);
            max_ = std::max(max_, v);
        }
        ++rows_;
        if (!first_) {
            first_ = v;
            return;
        }
        uint64_t d = v > *first_ ? v - *first_ : *first_ - v;
        if (d == 0) return;
        if (!gcd_) {
            gcd_ = d;
            return;
        }
        // A divisor of 1 cannot shrink further, and a distance that is already a multiple changes
        // nothing, so Euclid's loop is skipped for both.
        if (*gcd_ == 1 || d % *gcd_ == 0) return;
        uint64_t a = d, b = *gcd_;
        while (a % b != 0) {
            uint64_t r = a % b;
            a = b;
            b = r;
        }
        gcd_ = b;
    }
    ValueStats stats() const {
        ValueStats s;
        // Columns that are empty or hold one repeated value never set a divisor; 1 keeps later
        // divisions valid. An empty column reports its zero-initialized bounds and 0 rows.
        s.gcd = gcd_.value_or(1);
        if (first_) {
            s.min_value = min_;
            s.max_value = max_;
        }
        s.num_rows = rows_;
        return s;
    }

private:
    std::optional<uint64_t> first_;
    std::optional<uint64_t> gcd_;
    uint64_t min_ = 0, max_ = 0;
    uint32_t rows_ = 0;
};

uint64_t div_ceil8(uint64_t bits) { return (bits + 7) / 8; }

// Checks that a stream of n values at width w fits in `len` bytes.
IoResult<void> check_stream(uint64_t n, uint8_t w, size_t len) {
    // With a 32-bit row count and an 8-bit width the product stays below 2^40, so it cannot
    // overflow. Width 0 needs no bytes for any row count.
    if (div_ceil8(n * w) > len) return vellora::err(common::invalid_data("Packed values run past the end of the data"));
    return {};
}

}  // namespace

// ---- line

Line Line::train(std::span<const uint64_t> v) {
    // Fits a line through the first and last value, then lowers or raises it to the smallest
    // leftover, so that what remains to be packed is small and not negative. For 7, 3, 9, 7 the
    // slope is 0, the intercept 3 and the leftovers 4, 0, 6, 4.
    Line line;
    size_t n = v.size();
    if (n <= 1) return line;
    uint64_t first = v.front(), last = v.back();
    uint64_t dy = last - first;
    // The difference is unsigned, so a fall from 10 to 4 shows up as 2^64 - 6; above 2^63 it is
    // read as a descent of 6.
    bool falling = dy > (1ULL << 63);
    uint64_t a = falling ? first - last : dy;
    // The slope is scaled by 2^32, so the shift below would lose bits for a larger rise; such
    // input keeps the default slope. For a descent, ~q equals -q - 1, a negative slope in two's
    // complement.
    if (a < (1ULL << 32)) {
        uint64_t q = (a << 32) / (n - 1);
        line.slope = falling ? ~q : q;
    }
    // Leftovers may wrap below zero, so they cannot be compared directly. Measured from a point
    // 2^32 - 1 below the first value, one slightly under the first value ranks below one slightly
    // over it, even when the subtraction wraps.
    uint64_t base = first - ((1ULL << 32) - 1);
    uint64_t best_k = 0;
    bool have = false;
    Line probe{line.slope, 0};
    for (size_t x = 0; x < n; ++x) {
        uint64_t r = v[x] - probe.eval(static_cast<uint32_t>(x));
        uint64_t k = r - base;
        if (!have || k < best_k) {
            best_k = k;
            line.intercept = r;
            have = true;
        }
    }
    return line;
}

IoResult<void> Line::serialize(Writer& out) const {
    VL_TRY(vint::serialize(slope, out));
    return vint::serialize(intercept, out);
}

IoResult<Line> Line::deserialize(Bytes& cursor) {
    Line l;
    VL_TRY_ASSIGN(l.slope, vint::deserialize(cursor));
    VL_TRY_ASSIGN(l.intercept, vint::deserialize(cursor));
    return l;
}

uint64_t Line::num_bytes() const { return common::num_bytes(*this); }

// ---- generic reads

void ColumnValues::get_vals(std::span<const uint32_t> rows, std::span<uint64_t> out) const {
    // The two spans are filled in parallel, so a length mismatch panics instead of writing out of
    // bounds.
    if (rows.size() != out.size()) common::panic("assertion failed: idxs.len() == output.len()");
    for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
}

void ColumnValues::get_range(uint32_t start, std::span<uint64_t> out) const {
    for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(start + static_cast<uint32_t>(i));
}

void ColumnValues::row_ids_in_value_range(uint64_t lo, uint64_t hi, uint32_t start, uint32_t end,
                                          std::vector<uint32_t>& out) const {
    // Both value bounds are inclusive, while the row range is half-open and cut to the column's
    // length. Matches are appended in row order; what `out` already holds is kept.
    if (lo > hi) return;
    end = std::min(end, num_values());
    for (uint32_t r = start; r < end; ++r) {
        uint64_t v = get_val(r);
        if (lo <= v && v <= hi) out.push_back(r);
    }
}

VecColumn::VecColumn(std::vector<uint64_t> values) : values_(std::move(values)) {
    // An empty vector has no extreme elements to dereference.
    if (!values_.empty()) {
        auto [a, b] = std::minmax_element(values_.begin(), values_.end());
        min_ = *a;
        max_ = *b;
    }
}

// ---- readers

namespace {

// Reads values packed as gcd steps above the minimum: with min 10 and gcd 5, a packed 3 reads as
// 25.
class BitpackedReader final : public ColumnValues {
public:
    BitpackedReader(OwnedBytes data, ValueStats s, BitUnpacker u) : data_(std::move(data)), stats_(s), unpacker_(u) {}
    uint64_t get_val(uint32_t row) const override {
        return stats_.min_value + stats_.gcd * unpacker_.get(row, data_.as_slice());
    }
    uint32_t num_values() const override { return stats_.num_rows; }
    uint64_t min_value() const override { return stats_.min_value; }
    uint64_t max_value() const override { return stats_.max_value; }
    void get_range(uint32_t start, std::span<uint64_t> out) const override {
        // Width 0 means a constant column with possibly no data at all, so the range is filled
        // without touching the bytes.
        if (unpacker_.num_bits() == 0) {
            std::fill(out.begin(), out.end(), stats_.min_value);
            return;
        }
        Bytes d = data_.as_slice();
        for (size_t i = 0; i < out.size(); ++i) out[i] = stats_.min_value + stats_.gcd * unpacker_.get(start + i, d);
    }

private:
    OwnedBytes data_;
    ValueStats stats_;
    BitUnpacker unpacker_;
};

// Adds the packed leftover to the line's prediction. The line was trained on raw values, so
// neither the minimum nor the gcd is applied here, unlike in the blockwise reader.
class LinearReader final : public ColumnValues {
public:
    LinearReader(OwnedBytes data, ValueStats s, Line l, BitUnpacker u)
        : data_(std::move(data)), stats_(s), line_(l), unpacker_(u) {}
    uint64_t get_val(uint32_t row) const override {
        return line_.eval(row) + unpacker_.get(row, data_.as_slice());
    }
    uint32_t num_values() const override { return stats_.num_rows; }
    uint64_t min_value() const override { return stats_.min_value; }
    uint64_t max_value() const override { return stats_.max_value; }

private:
    OwnedBytes data_;
    ValueStats stats_;
    Line line_;
    BitUnpacker unpacker_;
};

struct LinearBlock {
    Line line;
    BitUnpacker unpacker{0};
    // Byte offset of the block's leftovers within the shared data.
    uint64_t data_start = 0;
};

// Reads columns cut into blocks of 512 rows, each with its own line and width. The row must be
// below num_values(), as the block lookup is not checked.
class BlockwiseLinearReader final : public ColumnValues {
public:
    BlockwiseLinearReader(std::shared_ptr<const std::vector<LinearBlock>> blocks, OwnedBytes data, ValueStats s)
        : blocks_(std::move(blocks)), data_(std::move(data)), stats_(s) {}
    uint64_t get_val(uint32_t row) const override {
        // Row 1300 falls in block 2 at position 276. Lines restart at 0 in each block, so both the
        // line and the unpacker take the position, not the row.
        const LinearBlock& b = (*blocks_)[row >> 9];
        uint32_t x = row & 511;
        Bytes d = data_.as_slice().subspan(b.data_start);
        uint64_t r = b.unpacker.get(x, d);
        // Adding the leftover to the intercept gives the same sum as adding it to the result. That
        // sum is in gcd steps, so it is scaled only afterwards.
        Line l{b.line.slope, b.line.intercept + r};
        return l.eval(x) * stats_.gcd + stats_.min_value;
    }
    uint32_t num_values() const override { return stats_.num_rows; }
    uint64_t min_value() const override { return stats_.min_value; }
    uint64_t max_value() const override { return stats_.max_value; }

private:
    std::shared_ptr<const std::vector<LinearBlock>> blocks_;
    OwnedBytes data_;
    ValueStats stats_;
};

IoResult<ColumnValuesPtr> open_bitpacked(OwnedBytes body) {
    Bytes cur = body.as_slice();
    VL_TRY_ASSIGN(ValueStats s, ValueStats::deserialize(cur));
    // The width is not stored but derived from the statistics, with the same formula the writer
    // uses; changing one side alone makes the data unreadable.
    uint8_t w = compute_num_bits((s.max_value - s.min_value) / s.gcd);
    OwnedBytes data = body.slice(body.len() - cur.size(), body.len());
    VL_TRY(check_stream(s.num_rows, w, data.len()));
    return ColumnValuesPtr(std::make_shared<BitpackedReader>(std::move(data), s, BitUnpacker(w)));
}

IoResult<ColumnValuesPtr> open_linear(OwnedBytes body) {
    Bytes cur = body.as_slice();
    VL_TRY_ASSIGN(ValueStats s, ValueStats::deserialize(cur));
    VL_TRY_ASSIGN(Line line, Line::deserialize(cur));
    // Here the width is stored, since it depends on the leftovers and cannot be worked out from
    // the statistics.
    VL_TRY_ASSIGN(uint8_t w, common::read_u8(cur));
    VL_TRY_ASSIGN(BitUnpacker u, BitUnpacker::from_stored(w));
    OwnedBytes data = body.slice(body.len() - cur.size(), body.len());
    VL_TRY(check_stream(s.num_rows, w, data.len()));
    return ColumnValuesPtr(std::make_shared<LinearReader>(std::move(data), s, line, u));
}

IoResult<ColumnValuesPtr> open_blockwise(OwnedBytes body) {
    Bytes cur = body.as_slice();
    VL_TRY_ASSIGN(ValueStats s, ValueStats::deserialize(cur));
    if (cur.size() < 4) return vellora::err(common::invalid_data("Blockwise linear body shorter than its footer"));
    // The layout after the statistics is leftovers, block table, then the table's length in four
    // bytes, so it is parsed from the end.
    uint32_t meta_len = common::load_u32_le(cur.data() + cur.size() - 4);
    size_t rest = cur.size() - 4;
    if (meta_len > rest) return vellora::err(common::invalid_data("Blockwise linear footer length beyond the body"));
    size_t data_len = rest - meta_len;
    size_t data_off = body.len() - cur.size();
    Bytes meta = cur.subspan(data_len, meta_len);
    uint64_t num_blocks = (static_cast<uint64_t>(s.num_rows) + 511) / 512;
    auto blocks = std::make_shared<std::vector<LinearBlock>>();
    // A table entry takes at least three bytes (slope, intercept, width), so the table's length
    // caps the reservation even if the row count is huge.
    blocks->reserve(std::min<uint64_t>(num_blocks, meta_len / 3 + 1));
    uint64_t start = 0;
    for (uint64_t b = 0; b < num_blocks; ++b) {
        LinearBlock blk;
        VL_TRY_ASSIGN(blk.line, Line::deserialize(meta));
        VL_TRY_ASSIGN(uint8_t w, common::read_u8(meta));
        VL_TRY_ASSIGN(blk.unpacker, BitUnpacker::from_stored(w));
        blk.data_start = start;
        // The last block may be short: 1300 rows make blocks of 512, 512 and 276. Its check uses
        // the real row count, so no padding up to a full block is required.
        uint64_t rows_in_block = std::min<uint64_t>(512, s.num_rows - b * 512);
        if (start + div_ceil8(rows_in_block * w) > data_len)
            return vellora::err(common::invalid_data("Blockwise linear block runs past the residual data"));
        // A full block of 512 values at width w fills exactly 64 * w bytes, so the next one starts
        // on a byte boundary.
        start += 64ULL * w;
        blocks->push_back(blk);
    }
    return ColumnValuesPtr(std::make_shared<BlockwiseLinearReader>(std::move(blocks),
                                                                   body.slice(data_off, data_off + data_len), s));
}

}  // namespace

IoResult<ColumnValuesPtr> open_column_values(OwnedBytes bytes) {
    // Codes above 2 are refused here, so the default branch below can only mean 2.
    if (bytes.is_empty() || bytes.data()[0] > 2) return vellora::err(common::invalid_data("Failed to read codec type"));
    uint8_t code = bytes.data()[0];
    OwnedBytes body = bytes.slice(1, bytes.len());
    switch (code) {
        case 0: return open_bitpacked(std::move(body));
        case 1: return open_linear(std::move(body));
        default: return open_blockwise(std::move(body));
    }
}

// ---- estimators and writers

namespace {

// Contract for one codec: collect() for each value in order, finalize() once, then estimate(), and
// serialize() for the winner. An empty estimate means the codec cannot be used for this column.
class Estimator {
public:
    virtual ~Estimator() = default;
    virtual void collect(uint64_t v) = 0;
    virtual void finalize() {}
    virtual std::optional<uint64_t> estimate(const ValueStats& s) const = 0;
    virtual IoResult<void> serialize(const ValueStats& s, const U64Source& values, Writer& out) const = 0;
};

// Runs f over the values, stopping at the first write error.
IoResult<void> for_each_io(const U64Source& values, const std::function<IoResult<void>(uint64_t)>& f) {
    std::optional<IoError> error;
    values.for_each([&](uint64_t v) {
        // for_each has no way to stop early, so the remaining values are still visited but no
        // longer passed to f.
        if (error) return;
        auto r = f(v);
        if (!r.ok()) error = std::move(r).error();
    });
    if (error) return vellora::err(std::move(*error));
    return {};
}

class BitpackedEstimator final : public Estimator {
public:
    // Needs nothing from the values, since the size follows from the statistics alone.
    void collect(uint64_t) override {}
    std::optional<uint64_t> estimate(const ValueStats& s) const override {
        uint8_t w = compute_num_bits((s.max_value - s.min_value) / s.gcd);
        return s.num_bytes() + div_ceil8(static_cast<uint64_t>(s.num_rows) * w);
    }
    IoResult<void> serialize(const ValueStats& s, const U64Source& values, Writer& out) const override {
        VL_TRY(s.serialize(out));
        uint8_t w = compute_num_bits((s.max_value - s.min_value) / s.gcd);
        BitPacker packer;
        VL_TRY(for_each_io(values, [&](uint64_t v) { return packer.write((v - s.min_value) / s.gcd, w, out); }));
        return packer.close(out);
    }
};

// Offset added to deviations so that small negative ones stay in order as unsigned numbers: -2 is
// kept as kMidPoint - 2, just below kMidPoint, instead of near 2^64.
constexpr uint64_t kMidPoint = (1ULL << 63) - 1;

// Trains one line on the first 512 values and measures how far the whole column strays from it.
// Columns with fewer than 512 values never get a line and so give no estimate.
class LinearEstimator final : public Estimator {
public:
    void collect(uint64_t v) override {
        if (line_) {
            feed(v);
            return;
        }
        buffer_.push_back(v);
        if (buffer_.size() == 512) {
            line_ = Line::train(buffer_);
            // The training values are measured too, from row 0, so that x_ keeps matching the row
            // number when later values arrive.
            for (uint64_t b : buffer_) feed(b);
            buffer_.clear();
        }
    }
    void finalize() override {
        // Moves the line to the lowest deviation, which makes leftovers start at 0. Deviations
        // from -3 to +5 lower the intercept by 3 and leave 0 to 8, four bits. This must happen
        // before estimate(), which counts the intercept's stored length, and only once.
        if (line_) line_->intercept = line_->intercept + min_dev_ - kMidPoint;
    }
    std::optional<uint64_t> estimate(const ValueStats& s) const override {
        if (!line_) return std::nullopt;
        uint8_t w = compute_num_bits(max_dev_ - min_dev_);
        return s.num_bytes() + line_->num_bytes() + 1 + div_ceil8(static_cast<uint64_t>(s.num_rows) * w);
    }
    IoResult<void> serialize(const ValueStats& s, const U64Source& values, Writer& out) const override {
        VL_TRY(s.serialize(out));
        VL_TRY(line_->serialize(out));
        uint8_t w = compute_num_bits(max_dev_ - min_dev_);
        VL_TRY(common::write_u8(w, out));
        BitPacker packer;
        uint32_t x = 0;
        // The position is counted afresh in this pass, so the source must repeat the values in the
        // order collect() saw them.
        VL_TRY(for_each_io(values, [&](uint64_t v) { return packer.write(v - line_->eval(x++), w, out); }));
        return packer.close(out);
    }

private:
    void feed(uint64_t v) {
        uint64_t dev = v - line_->eval(x_++) + kMidPoint;
        min_dev_ = std::min(min_dev_, dev);
        max_dev_ = std::max(max_dev_, dev);
    }
    std::optional<Line> line_;
    std::vector<uint64_t> buffer_;
    uint64_t min_dev_ = ~0ULL;
    uint64_t max_dev_ = 0;
    uint32_t x_ = 0;
};

// Estimates and writes blocks of 512 values. Buffering a single block at a time keeps memory
// small; just the lines and widths are held until the end.
class BlockwiseEstimator final : public Estimator {
public:
    void collect(uint64_t v) override {
        buffer_.push_back(v);
        if (buffer_.size() == 512) account();
    }
    void finalize() override {
        // Counts the final block when it has fewer than 512 values.
        if (!buffer_.empty()) account();
    }
    std::optional<uint64_t> estimate(const ValueStats& s) const override {
        uint64_t total = s.num_bytes() + meta_bytes_ + data_bytes_ + 4;
        // The blocks were measured on raw values because the gcd is known only after the full
        // pass, so the saving from dividing is subtracted here. A gcd of 1000 saves about 9 bits a
        // value, or 9,000 bytes over 8,000 rows.
        if (s.gcd >= 2) {
            float bits = std::floor(std::log2(static_cast<float>(s.gcd)));
            float saved_f = static_cast<float>(s.num_rows) * bits * 0.125f;
            // Converting a float outside the range of uint64_t is undefined, so the saving is
            // clamped first; the subtraction below stops at 0.
            uint64_t saved = saved_f <= 0.0f ? 0
                             : saved_f >= 18446744073709551615.0f ? ~0ULL
                                                                  : static_cast<uint64_t>(saved_f);
            total = saved > total ? 0 : total - saved;
        }
        return total;
    }
    IoResult<void> serialize(const ValueStats& s, const U64Source& values, Writer& out) const override {
        VL_TRY(s.serialize(out));
        BitPacker packer;
        std::vector<std::pair<Line, uint8_t>> blocks;
        std::vector<uint64_t> buf;
        buf.reserve(512);
        auto flush = [&]() -> IoResult<void> {
            if (buf.empty()) common::panic("assertion failed: !buffer.is_empty()");
            // Values become gcd steps before training, so the stored line predicts steps and the
            // reader scales its result back.
            for (auto& v : buf) v = (v - s.min_value) / s.gcd;
            Line line = Line::train(buf);
            uint8_t w = 0;
            for (size_t x = 0; x < buf.size(); ++x) {
                buf[x] = buf[x] - line.eval(static_cast<uint32_t>(x));
                w = std::max(w, compute_num_bits(buf[x]));
            }
            // One packer runs across all blocks. Full blocks end on a byte boundary, so no padding
            // is needed between them, which the reader relies on when it computes block starts;
            // close() comes after the last block.
            for (uint64_t r : buf) VL_TRY(packer.write(r, w, out));
            blocks.emplace_back(line, w);
            buf.clear();
            return {};
        };
        VL_TRY(for_each_io(values, [&](uint64_t v) -> IoResult<void> {
            buf.push_back(v);
            if (buf.size() == 512) return flush();
            return {};
        }));
        if (!buf.empty()) VL_TRY(flush());
        VL_TRY(packer.close(out));
        // Counts the table bytes alone, because the length that follows must cover neither the
        // leftovers nor itself.
        common::CountingWriter counter(out);
        for (const auto& [line, w] : blocks) {
            VL_TRY(line.serialize(counter));
            VL_TRY(common::write_u8(w, counter));
        }
        return common::write_u32(static_cast<uint32_t>(counter.written_bytes()), out);
    }

private:
    void account() {
        Line line = Line::train(buffer_);
        uint64_t m = 0;
        for (size_t x = 0; x < buffer_.size(); ++x) m = std::max(m, buffer_[x] - line.eval(static_cast<uint32_t>(x)));
        data_bytes_ += div_ceil8(buffer_.size() * compute_num_bits(m));
        meta_bytes_ += line.num_bytes() + 1;
        buffer_.clear();
    }
    std::vector<uint64_t> buffer_;
    uint64_t data_bytes_ = 0;
    uint64_t meta_bytes_ = 0;
};

std::unique_ptr<Estimator> make_estimator(CodecType c) {
    switch (c) {
        case CodecType::Bitpacked: return std::make_unique<BitpackedEstimator>();
        case CodecType::Linear: return std::make_unique<LinearEstimator>();
        case CodecType::BlockwiseLinear: return std::make_unique<BlockwiseEstimator>();
    }
    return nullptr;
}

}  // namespace

// Estimators stay in the order of `codecs`, so the winning index also names the codec. The source
// is walked twice and must give the same values each time.
IoResult<void> serialize_column_values(const U64Source& values, std::span<const CodecType> codecs, Writer& out) {
    std::vector<std::unique_ptr<Estimator>> estimators;
    for (CodecType c : codecs) estimators.push_back(make_estimator(c));
    StatsCollector stats;
    values.for_each([&](uint64_t v) {
        stats.collect(v);
        for (auto& e : estimators) e->collect(v);
    });
    for (auto& e : estimators) e->finalize();
    ValueStats s = stats.stats();
    std::optional<size_t> best;
    uint64_t best_size = 0;
    for (size_t i = 0; i < estimators.size(); ++i) {
        auto est = estimators[i]->estimate(s);
        if (!est) continue;
        // The strict comparison lets the codec listed first win a tie.
        if (!best || *est < best_size) {
            best = i;
            best_size = *est;
        }
    }
    // Reached with an empty codec list, or with Linear alone on fewer than 512 values. Nothing has
    // been written to `out` by then.
    if (!best) return vellora::err(common::invalid_data("No available applicable codec."));
    // The enum's numeric value is the stored code, so it has to agree with the switch in
    // open_column_values.
    VL_TRY(common::write_u8(static_cast<uint8_t>(codecs[*best]), out));
    return estimators[*best]->serialize(s, values, out);
}

IoResult<void> serialize_column_values(std::span<const uint64_t> values, std::span<const CodecType> codecs,
                                       Writer& out) {
    return serialize_column_values(VecSource(values), codecs, out);
}

}  // namespace lumidex::columnar
