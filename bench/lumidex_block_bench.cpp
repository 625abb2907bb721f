// Unpacking 128-value blocks at several widths: the SIMD path against the
// scalar reference in the same run, values per second and their ratio.
// The machine is shared: each figure is the best of a few rounds, timed in
// the thread's own CPU time so that waiting for a core counts for neither.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "lumidex/bitpacker/block_packer.h"

using namespace lumidex::bitpacker;
namespace {

constexpr size_t kBlocks = 4096;
constexpr int kRounds = 5;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double mvalues_per_s(const BlockPackerOps& ops, const std::vector<uint8_t>& packed, uint8_t b, bool sorted) {
    std::vector<uint32_t> out(kBlockLen);
    const size_t stride = compressed_block_size(b);
    uint64_t sink = 0;
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        size_t passes = 0;
        const double t0 = thread_seconds();
        double secs = 0;
        do {
            for (size_t k = 0; k < kBlocks; ++k) {
                if (sorted) ops.decompress_sorted(static_cast<uint32_t>(k), packed.data() + k * stride, out.data(), b);
                else ops.decompress(packed.data() + k * stride, out.data(), b);
                sink += out[k % kBlockLen];
            }
            ++passes;
            secs = thread_seconds() - t0;
        } while (secs < 0.1);
        best = std::max(best, static_cast<double>(passes * kBlocks * kBlockLen) / secs / 1e6);
    }
    if (sink == 42) std::puts("");
    return best;
}

}  // namespace

int main() {
    const BlockPackerOps* simd = sse2_block_ops();
    const BlockPackerOps& scalar = scalar_block_ops();
    std::printf("128-value block unpacking (%zu blocks per pass, best of %d rounds, thread CPU time), Mvalues/s\n", kBlocks, kRounds);
    std::printf("%-6s %-9s %12s %12s %8s\n", "width", "kind", "scalar", "sse2", "ratio");
    std::mt19937 rng(1);
    for (uint8_t b : {1, 3, 5, 7, 8, 11, 16, 20, 24, 32}) {
        const uint32_t mask = b == 32 ? 0xFFFFFFFFu : (1u << b) - 1;
        std::vector<uint8_t> packed(kBlocks * compressed_block_size(b));
        std::vector<uint32_t> in(kBlockLen);
        for (size_t k = 0; k < kBlocks; ++k) {
            for (auto& v : in) v = rng() & mask;
            scalar.compress(in.data(), packed.data() + k * compressed_block_size(b), b);
        }
        for (bool sorted : {false, true}) {
            double s = mvalues_per_s(scalar, packed, b, sorted);
            double v = simd ? mvalues_per_s(*simd, packed, b, sorted) : 0;
            std::printf("%-6d %-9s %12.0f %12.0f %7.2fx\n", b, sorted ? "sorted" : "unsorted", s, v, simd ? v / s : 0.0);
        }
    }
    return 0;
}
