// Column values of three shapes (constant with small noise, a rising line,
// random): the codec chosen, bytes per value, and nanoseconds per value read
// by row, by range and by value range, beside a plain vector of the values.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "lumidex/columnar/column_values.h"

using namespace lumidex::columnar;
using Clock = std::chrono::steady_clock;

namespace {

// Each shape is serialized to memory and opened again, then three pairs of timed loops read it,
// first through the column and then from the source vector. Every loop returns a sum or a count
// that ns_per_value consumes, and the two times of a pair give the printed ratio.
constexpr size_t kValues = 10'000'000;

template <class F>
double ns_per_value(F&& f) {
    auto t0 = Clock::now();
    uint64_t sink = f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // Makes the result of f matter to the output, so the compiler can't drop the timed loop as
    // dead code.
    if (sink == 42) std::puts("");
    return ns / kValues;
}

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    struct Shape {
        const char* name;
        std::vector<uint64_t> values;
    } shapes[] = {{"noisy constant", {}}, {"rising line", {}}, {"random", {}}};
    for (size_t i = 0; i < kValues; ++i) {
        shapes[0].values.push_back(1'000'000 + rng() % 16);
        // The step of 37 exceeds the largest jitter of 3, so the values rise strictly.
        shapes[1].values.push_back(5'000 + 37 * i + rng() % 4);
        shapes[2].values.push_back(rng());
    }
    const char* codec_names[] = {"Bitpacked", "Linear", "BlockwiseLinear"};
    std::printf("%zu values per shape; ns per value (column / vector)\n", kValues);
    std::printf("%-15s %-16s %9s %15s %15s %15s\n", "shape", "codec", "bytes/val", "by row", "by range",
                "by value range");
    for (const auto& s : shapes) {
        std::vector<uint8_t> bytes;
        lumidex::common::VecWriter w(bytes);
        if (!serialize_column_values(s.values, kDefaultCodecs, w).ok()) return 1;
        // The first serialized byte indexes codec_names, so that array must follow the codec
        // numbering. It is read here, as is the size below, because bytes is moved away when the
        // column is opened.
        const char* codec = codec_names[bytes[0]];
        double bpv = static_cast<double>(bytes.size()) / kValues;
        auto col = open_column_values(OwnedBytes(std::move(bytes))).value();
        const auto& v = s.values;
        double row_c = ns_per_value([&] {
            uint64_t sum = 0;
            for (uint32_t r = 0; r < kValues; ++r) sum += col->get_val(r);
            return sum;
        });
        double row_v = ns_per_value([&] {
            uint64_t sum = 0;
            for (uint32_t r = 0; r < kValues; ++r) sum += v[r];
            return sum;
        });
        std::vector<uint64_t> buf(4096);
        double range_c = ns_per_value([&] {
            uint64_t sum = 0;
            // Only full buffers are read: 2,441 of them cover 9,998,336 values and the last 1,664
            // are left out, in the vector loop too.
            for (uint32_t r = 0; r + buf.size() <= kValues; r += buf.size()) {
                col->get_range(r, buf);
                sum += buf[7];
            }
            return sum;
        });
        double range_v = ns_per_value([&] {
            uint64_t sum = 0;
            for (size_t r = 0; r + buf.size() <= kValues; r += buf.size()) {
                std::copy(v.begin() + r, v.begin() + r + buf.size(), buf.begin());
                sum += buf[7];
            }
            return sum;
        });
        // Takes the lowest quarter of the value span, both ends included. With values from
        // 1,000,000 to 1,000,015, 15 / 4 gives 3, so four of the sixteen values match.
        uint64_t lo = col->min_value(), hi = lo + (col->max_value() - lo) / 4;
        std::vector<uint32_t> rows;
        // Reserved for a match on every row, so neither timed loop pays for reallocation; clear()
        // keeps the capacity.
        rows.reserve(kValues);
        double vr_c = ns_per_value([&] {
            rows.clear();
            col->row_ids_in_value_range(lo, hi, 0, kValues, rows);
            return rows.size();
        });
        double vr_v = ns_per_value([&] {
            rows.clear();
            for (uint32_t r = 0; r < kValues; ++r)
                if (v[r] >= lo && v[r] <= hi) rows.push_back(r);
            return rows.size();
        });
        std::printf("%-15s %-16s %9.3f %6.2f/%-5.2f(%4.1fx) %6.2f/%-5.2f(%4.1fx) %6.2f/%-5.2f(%4.1fx)\n", s.name, codec,
                    bpv, row_c, row_v, row_c / row_v, range_c, range_v, range_c / range_v, vr_c, vr_v, vr_c / vr_v);
    }
    return 0;
}
