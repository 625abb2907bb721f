/*
 * Replaces 128-bit values by small codes by cutting large unused gaps out of the value space.
 * Writing takes two passes over the same source: the first collects the distinct values, picks the
 * gaps and fixes the code width, the second turns each value into a code, packs it and appends a
 * footer. Reading starts from the end, where the last four bytes give the footer's length; the
 * footer gives the ranges, and every code is checked before a column is handed out. Range scans
 * compare codes and don't decode values.
 */
#include "lumidex/columnar/compact_space.h"

#include <algorithm>
#include <queue>
#include <set>

#include "lumidex/bitpacker/bitpacker.h"

namespace lumidex::columnar {

namespace vint = common::vint;
using bitpacker::BitPacker;
using bitpacker::BitUnpacker;

namespace {

constexpr u128 kU128Max = ~static_cast<u128>(0);

unsigned bit_count(u128 v) {
    uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
    if (hi) return 128 - static_cast<unsigned>(__builtin_clzll(hi));
    if (lo) return 64 - static_cast<unsigned>(__builtin_clzll(lo));
    return 0;
}

struct Blank {
    u128 start, end;
    u128 size() const { return end - start + 1; }
};

}  // namespace

// Binary search over ranges that must be ascending and disjoint. With 10..12 at code 1 and 1000 at
// code 4, value 11 gives code 2 and 13 gives insert_pos 1. Value 5000 gives insert_pos 2, the
// number of ranges, so a caller must test it before indexing.
CompactSpace::ToCompact CompactSpace::to_compact(u128 value) const {
    size_t lo = 0, hi = ranges.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const auto& r = ranges[mid];
        if (value < r.start) {
            hi = mid;
        } else if (value > r.end) {
            lo = mid + 1;
        } else {
            return {true, r.compact_start + static_cast<uint64_t>(value - r.start), mid};
        }
    }
    return {false, 0, lo};
}

u128 CompactSpace::from_compact(uint64_t code) const {
    // Finds the first range that starts above the code; the one before it holds the code. Code 0
    // or an empty list would step back before the first range, which is why the decoder checks
    // codes at open.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), code,
                               [](uint64_t c, const CompactRange& r) { return c < r.compact_start; });
    const auto& r = *(it - 1);
    return r.start + (code - r.compact_start);
}

uint64_t CompactSpace::amplitude() const {
    if (ranges.empty()) return 1;
    const auto& r = ranges.back();
    return r.compact_start + static_cast<uint64_t>(r.end - r.start);
}

IoResult<void> CompactSpace::serialize_ranges(Writer& out) const {
    VL_TRY(vint::serialize(ranges.size(), out));
    u128 prev = 0;
    for (const auto& r : ranges) {
        // Each start is stored as the distance from the previous end, so 10..12 and 1000..1000
        // become 10, 2, 988, 0. Code starts aren't written; the reader recounts them in the same
        // order.
        VL_TRY(vint::serialize_u128(r.start - prev, out));
        VL_TRY(vint::serialize_u128(r.end - r.start, out));
        prev = r.end;
    }
    return {};
}

CompactSpace build_compact_space(std::span<const u128> distinct, uint32_t num_vals, uint32_t blank_cost) {
    auto by_size = [](const Blank& a, const Blank& b) { return a.size() < b.size(); };
    std::priority_queue<Blank, std::vector<Blank>, decltype(by_size)> heap(by_size);
    for (size_t i = 1; i < distinct.size(); ++i) {
        // A blank holds at least three unused values; with 5 and 8, the values 6 and 7 stay in the
        // space.
        if (distinct[i] - distinct[i - 1] >= 4) heap.push({distinct[i - 1] + 1, distinct[i] - 1});
    }
    u128 min = distinct.empty() ? 0 : distinct.front();
    u128 max = distinct.empty() ? 0 : distinct.back();
    std::vector<Blank> kept;
    // What lies outside min and max is cut without weighing its cost. An empty column has min and
    // max 0, so it keeps the blank 1..kU128Max and ends with the single range 0..0.
    if (min != 0) kept.push_back({0, min - 1});
    if (max != kU128Max) kept.push_back({max + 1, kU128Max});
    u128 amplitude = max - min + 1;
    // Values 0 and kU128Max together span 2^128 values, which wraps to 0, so the size is taken one
    // short.
    if (amplitude == 0) amplitude = kU128Max;
    unsigned bits = bit_count(amplitude);
    std::vector<Blank> staged;
    u128 staged_total = 0;
    bool committed = false;
    while (!heap.empty()) {
        Blank b = heap.top();
        heap.pop();
        staged.push_back(b);
        staged_total += b.size();
        unsigned new_bits = bit_count(amplitude - staged_total);
        // Blanks that don't narrow the codes yet stay staged, since several together may save a
        // bit.
        if (new_bits == bits) continue;
        uint64_t saved = bits - new_bits;
        // Weighs cost against gain in bits for the whole batch. For 10, 11, 12, 1000, 1000, 1000
        // the blank 13..999 brings 991 values down to 4, so 10 bits become 3: 36 is below 7 * 6 =
        // 42 and it is cut. With 1000 only once the gain is 7 * 4 = 28 and it stays.
        if (static_cast<uint64_t>(staged.size()) * blank_cost < saved * num_vals) {
            kept.insert(kept.end(), staged.begin(), staged.end());
            amplitude -= staged_total;
            bits = new_bits;
            staged.clear();
            staged_total = 0;
            committed = true;
        }
    }
    size_t next_staged = 0;
    // Takes effect only when the values include both 0 and kU128Max and no batch paid off. The
    // largest blank is then cut anyway, so that the range building below has one to work from.
    if (kept.empty() && !committed && !staged.empty()) kept.push_back(staged[next_staged++]);
    // Codes are 64 bits: cut further staged blanks (largest first) until the
    // space fits, rather than refuse the column.
    while (amplitude > static_cast<u128>(~0ULL) - 1 && next_staged < staged.size()) {
        amplitude -= staged[next_staged].size();
        kept.push_back(staged[next_staged++]);
    }
    std::sort(kept.begin(), kept.end(), [](const Blank& a, const Blank& b) { return a.start < b.start; });
    CompactSpace space;
    if (kept.empty()) {
        space.ranges.push_back({1, 0, 0});
        return space;
    }
    auto add = [&](u128 s, u128 e) { space.ranges.push_back({0, s, e}); };
    if (kept.front().start != 0) add(0, kept.front().start - 1);
    for (size_t i = 1; i < kept.size(); ++i) {
        if (kept[i - 1].end >= kept[i].start) common::panic("overlapping or adjacent ranges detected");
        add(kept[i - 1].end + 1, kept[i].start - 1);
    }
    if (kept.back().end != kU128Max) add(kept.back().end + 1, kU128Max);
    // Numbering from 1 leaves code 0 unused, which lets the decoder refuse it.
    uint64_t cs = 1;
    for (auto& r : space.ranges) {
        r.compact_start = cs;
        cs += static_cast<uint64_t>(r.end - r.start) + 1;
    }
    return space;
}

// compress_into must later get the same values, because one not seen here may lie in a blank and
// have no code. Duplicates count towards num_vals, as each stored row gains from narrower codes.
CompactSpaceEncoder CompactSpaceEncoder::train_from(const U128Source& values) {
    std::set<u128> distinct;
    uint32_t count = 0;
    values.for_each([&](u128 v) {
        distinct.insert(v);
        ++count;
    });
    std::vector<u128> sorted(distinct.begin(), distinct.end());
    CompactSpaceEncoder enc;
    enc.space = build_compact_space(sorted, count);
    enc.num_vals = count;
    enc.num_bits = bitpacker::compute_num_bits(enc.space.amplitude());
    if (!sorted.empty()) {
        enc.min_value = sorted.front();
        enc.max_value = sorted.back();
        auto c = enc.space.to_compact(enc.max_value);
        if (!c.covered) common::panic("could not convert max value to compact space");
    }
    return enc;
}

IoResult<void> CompactSpaceEncoder::compress_into(const U128Source& values, Writer& out) const {
    BitPacker packer;
    std::optional<common::IoError> error;
    values.for_each([&](u128 v) {
        if (error) return;
        auto c = space.to_compact(v);
        if (!c.covered) {
            error = common::invalid_data("Could not convert value to compact_space. This is a bug.");
            return;
        }
        auto r = packer.write(c.code, num_bits, out);
        if (!r.ok()) error = std::move(r).error();
    });
    if (error) return vellora::err(std::move(*error));
    VL_TRY(packer.close(out));
    // Counting starts after the codes are closed, so the stored length covers the footer alone:
    // eight zero bytes, min, max, count, width and ranges. The four length bytes are not included.
    common::CountingWriter counter(out);
    VL_TRY(common::write_u64(0, counter));
    VL_TRY(vint::serialize_u128(min_value, counter));
    VL_TRY(vint::serialize_u128(max_value, counter));
    VL_TRY(vint::serialize_u128(num_vals, counter));
    VL_TRY(common::write_u8(num_bits, counter));
    VL_TRY(space.serialize_ranges(counter));
    return common::write_u32(static_cast<uint32_t>(counter.written_bytes()), out);
}

IoResult<void> serialize_u128_column_values(const U128Source& values, Writer& out) {
    CompactSpaceEncoder enc = CompactSpaceEncoder::train_from(values);
    VL_TRY(vint::serialize(enc.num_vals, out));
    VL_TRY(common::write_u8(1, out));
    return enc.compress_into(values, out);
}

namespace {

class CompactSpaceDecoder final : public U128ColumnValues {
public:
    CompactSpaceDecoder(OwnedBytes data, CompactSpace space, BitUnpacker u, u128 mn, u128 mx, uint32_t n)
        : data_(std::move(data)), space_(std::move(space)), unpacker_(u), min_(mn), max_(mx), num_vals_(n) {}

    u128 get_val(uint32_t row) const override { return space_.from_compact(code(row)); }
    uint32_t num_values() const override { return num_vals_; }
    u128 min_value() const override { return min_; }
    u128 max_value() const override { return max_; }

    // Turns the value bounds into code bounds once. A bound inside a blank moves inward: lo up to
    // the next range's first code, hi down to the last code of the range below. With ranges 10..12
    // and 1000, the query 13..1000 becomes codes 4 to 4.
    void row_ids_in_value_range(u128 lo, u128 hi, uint32_t start, uint32_t end,
                                std::vector<uint32_t>& out) const override {
        if (hi < lo) return;
        auto l = space_.to_compact(lo);
        auto h = space_.to_compact(hi);
        uint64_t lower, upper;
        if (l.covered) {
            lower = l.code;
        } else {
            if (l.insert_pos >= space_.ranges.size()) return;
            lower = space_.ranges[l.insert_pos].compact_start;
        }
        if (h.covered) {
            upper = h.code;
        } else {
            // Both bounds lie in the same blank, so no stored value can fall between them.
            if (!l.covered && l.insert_pos == h.insert_pos) return;
            if (h.insert_pos == 0) return;
            const auto& r = space_.ranges[h.insert_pos - 1];
            upper = r.compact_start + static_cast<uint64_t>(r.end - r.start);
        }
        end = std::min(end, num_vals_);
        for (uint32_t row = start; row < end; ++row) {
            uint64_t c = code(row);
            if (lower <= c && c <= upper) out.push_back(row);
        }
    }

    uint64_t code(uint32_t row) const { return unpacker_.get(row, data_.as_slice()); }

private:
    OwnedBytes data_;
    CompactSpace space_;
    BitUnpacker unpacker_;
    u128 min_, max_;
    uint32_t num_vals_;
};

IoResult<U128ColumnValuesPtr> open_decoder(OwnedBytes payload) {
    if (payload.len() < 4) return vellora::err(common::unexpected_eof());
    uint32_t footer_len = common::load_u32_le(payload.data() + payload.len() - 4);
    if (footer_len < 8) return vellora::err(common::unexpected_eof());
    if (footer_len > payload.len() - 4)
        return vellora::err(common::invalid_data("Compact space footer length beyond the payload"));
    size_t data_len = payload.len() - 4 - footer_len;
    Bytes footer = payload.as_slice().subspan(data_len + 8, footer_len - 8);
    VL_TRY_ASSIGN(u128 min_value, vint::deserialize_u128(footer));
    VL_TRY_ASSIGN(u128 max_value, vint::deserialize_u128(footer));
    VL_TRY_ASSIGN(u128 num_vals_wide, vint::deserialize_u128(footer));
    VL_TRY_ASSIGN(uint8_t num_bits, common::read_u8(footer));
    VL_TRY_ASSIGN(uint64_t num_ranges, vint::deserialize(footer));
    // Each range takes at least two bytes.
    if (num_ranges > footer.size() / 2) return vellora::err(common::invalid_data("Compact space range list past the footer"));
    CompactSpace space;
    space.ranges.reserve(num_ranges);
    u128 prev = 0;
    uint64_t cs = 1;
    for (uint64_t i = 0; i < num_ranges; ++i) {
        VL_TRY_ASSIGN(u128 gap, vint::deserialize_u128(footer));
        VL_TRY_ASSIGN(u128 len, vint::deserialize_u128(footer));
        u128 start = prev + gap;
        u128 end = start + len;
        // Only the first gap may be 0, as a range may start at value 0; later it would overlap the
        // previous end. The comparisons with prev, start and cs catch sums that wrapped, and the
        // limit on len keeps len + 1 within 64 bits.
        if ((i > 0 && gap == 0) || start < prev || end < start || len >= static_cast<u128>(~0ULL) ||
            cs + static_cast<uint64_t>(len) < cs)
            return vellora::err(common::invalid_data("Compact space ranges out of order"));
        space.ranges.push_back({cs, start, end});
        cs += static_cast<uint64_t>(len) + 1;
        prev = end;
    }
    VL_TRY_ASSIGN(BitUnpacker unpacker, BitUnpacker::from_stored(num_bits));
    uint32_t num_vals = static_cast<uint32_t>(num_vals_wide);
    // Rounds the bits up to whole bytes: 4 codes of 10 bits need 5. This has to pass before the
    // loop below reads codes.
    if ((static_cast<uint64_t>(num_vals) * num_bits + 7) / 8 > data_len)
        return vellora::err(common::invalid_data("Compact space codes run past the data"));
    auto dec = std::make_shared<CompactSpaceDecoder>(payload.slice(0, data_len), std::move(space), unpacker,
                                                     min_value, max_value, num_vals);
    // The last code handed out, or 0 without ranges, in which case only a column with no values
    // opens. The loop costs one read per row at open, and get_val relies on it.
    uint64_t amp = num_ranges == 0 ? 0 : cs - 1;
    for (uint32_t row = 0; row < num_vals; ++row) {
        uint64_t c = dec->code(row);
        if (c < 1 || c > amp) return vellora::err(common::invalid_data("Compact space code outside its ranges"));
    }
    return U128ColumnValuesPtr(std::move(dec));
}

}  // namespace

IoResult<U128ColumnValuesPtr> open_u128_column_values(OwnedBytes bytes) {
    Bytes cur = bytes.as_slice();
    VL_TRY(vint::deserialize(cur));
    if (cur.empty()) return vellora::err(common::unexpected_eof());
    uint8_t code = cur[0];
    if (code != 1) return vellora::err(common::invalid_data("Unknown code `" + std::to_string(code) + ".`"));
    // The bytes taken by the count plus one for the code byte; a one-byte count gives offset 2.
    size_t off = bytes.len() - cur.size() + 1;
    return open_decoder(bytes.slice(off, bytes.len()));
}

u128 u128_from_be_bytes(const std::array<uint8_t, 16>& b) {
    u128 v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

std::array<uint8_t, 16> u128_to_be_bytes(u128 v) {
    std::array<uint8_t, 16> b{};
    for (int i = 15; i >= 0; --i) {
        // Takes the low byte first and fills from the end, so the value 1 sets only b[15].
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
        v >>= 8;
    }
    return b;
}

}  // namespace lumidex::columnar
