/*
 * Reduces a pixel buffer to a few representative colours by splitting boxes of colour space.
 * quantize samples pixels into a histogram of 5-bit channels, wraps the used range in one VBox and
 * passes a queue of boxes to iterate twice; iterate takes the last box, splits it with cut and
 * sorts again. The first phase ranks boxes by count, the second by count or by count times volume.
 * After the bounds of a box change, refresh must run before its count, volume or avg is read.
 */
#include "libs/media/colors/mmcq.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vellora::media::colors {
namespace {

// Three 5-bit channels give 32 * 32 * 32 cells; the size must match the packing in cell.
constexpr int kCells = 32768;
// Ends iterate when the last box has a count of 0 or 1 and so no longer splits.
constexpr int kMaxIterations = 1000;

// Bounds are inclusive 5-bit values, and a low bound above its high bound marks an empty box. The
// averages are on the 8-bit scale.
struct VBox {
    std::int32_t volume = 0;
    std::int32_t count = 0;
    std::uint8_t r_lo, r_hi, g_lo, g_hi, b_lo, b_hi;
    std::uint8_t avg[3] = {0, 0, 0};
};

using Histogram = std::vector<std::uint32_t>;

int cell(int r, int g, int b) { return (r << 10) | (g << 5) | b; }

bool empty_box(const VBox& v) { return v.r_lo > v.r_hi || v.g_lo > v.g_hi || v.b_lo > v.b_hi; }

void refresh(VBox& v, const Histogram& h) {
    v.volume = std::int32_t((int(v.r_hi) - v.r_lo + 1) * (int(v.g_hi) - v.g_lo + 1) * (int(v.b_hi) - v.b_lo + 1));
    std::int64_t count = 0, total = 0, sr = 0, sg = 0, sb = 0;
    if (!empty_box(v)) {
        for (int r = v.r_lo; r <= v.r_hi; ++r)
            for (int g = v.g_lo; g <= v.g_hi; ++g)
                for (int b = v.b_lo; b <= v.b_hi; ++b) {
                    std::uint32_t c = h[std::size_t(cell(r, g, b))];
                    count += c;
                    total += c;
                    // The middle of a cell stands for all its pixels: channel value 31 becomes (31
                    // + 0.5) * 8 = 252.
                    sr += std::int32_t((r + 0.5) * double(c) * 8.0);
                    sg += std::int32_t((g + 0.5) * double(c) * 8.0);
                    sb += std::int32_t((b + 0.5) * double(c) * 8.0);
                }
    }
    v.count = std::int32_t(count);
    if (total > 0) {
        v.avg[0] = std::uint8_t(sr / total);
        v.avg[1] = std::uint8_t(sg / total);
        v.avg[2] = std::uint8_t(sb / total);
    } else {
        // Without pixels the average is the middle of the bounds. An empty box with bounds 32 and
        // 31 gives 4 * 63 + 4 = 256, which the cap turns into 255 before the narrowing would make
        // it 0.
        v.avg[0] = std::uint8_t(std::min(255, 4 * (v.r_lo + v.r_hi) + 4));
        v.avg[1] = std::uint8_t(std::min(255, 4 * (v.g_lo + v.g_hi) + 4));
        v.avg[2] = std::uint8_t(std::min(255, 4 * (v.b_lo + v.b_hi) + 4));
    }
}

bool by_count(const VBox& a, const VBox& b) { return a.count < b.count; }
bool by_count_volume(const VBox& a, const VBox& b) {
    // Two boxes of count 0 have equal products, so volume has to break the tie.
    if (a.count == b.count) return a.volume < b.volume;
    return std::int64_t(a.count) * a.volume < std::int64_t(b.count) * b.volume;
}

struct CutResult {
    VBox first;
    bool has_second = false;
    VBox second;
};

// Splits a box across its longest side, near the median but moved into the larger part. The caller
// must have refreshed the box, as its count decides whether a split is tried.
Result<CutResult, QuantizeError> cut(const VBox& v, const Histogram& h) {
    if (v.count == 0) return err(QuantizeError{"an invalid VBox"});
    if (v.count == 1) return CutResult{v};
    const int rw = int(v.r_hi) - v.r_lo + 1, gw = int(v.g_hi) - v.g_lo + 1, bw = int(v.b_hi) - v.b_lo + 1;
    const int axis = (rw >= gw && rw >= bw) ? 0 : (gw >= bw ? 1 : 2);
    int lo, hi;
    if (axis == 0) { lo = v.r_lo; hi = v.r_hi; }
    else if (axis == 1) { lo = v.g_lo; hi = v.g_hi; }
    else { lo = v.b_lo; hi = v.b_hi; }
    std::array<std::int32_t, 32> partial, look;
    // -1 marks slices outside the box, so a real running total of 0 stays distinct from them.
    partial.fill(-1);
    look.fill(-1);
    std::int32_t total = 0;
    for (int a = lo; a <= hi; ++a) {
        std::int32_t sum = 0;
        for (int x = (axis == 0 ? v.g_lo : v.r_lo); x <= (axis == 0 ? v.g_hi : v.r_hi); ++x)
            for (int y = (axis == 2 ? v.g_lo : v.b_lo); y <= (axis == 2 ? v.g_hi : v.b_hi); ++y) {
                int r, g, b;
                if (axis == 0) { r = a; g = x; b = y; }
                else if (axis == 1) { g = a; r = x; b = y; }
                else { b = a; r = x; g = y; }
                sum += std::int32_t(h[std::size_t(cell(r, g, b))]);
            }
        total += sum;
        partial[std::size_t(a)] = total;
    }
    const std::int32_t sum = partial[std::size_t(hi)];
    // look holds the pixels above each slice, the complement of the running total in partial.
    for (int a = 0; a < 32; ++a)
        if (partial[std::size_t(a)] != -1) look[std::size_t(a)] = sum - partial[std::size_t(a)];
    int i = -1;
    for (int a = lo; a <= hi; ++a)
        if (partial[std::size_t(a)] > sum / 2) {
            i = a;
            break;
        }
    if (i < 0) return err(QuantizeError{"failed to cut a VBox"});
    const int left = i - lo, right = hi - i;
    // The plane goes halfway into the longer side of the median slice i. With lo 0 and hi 10, i =
    // 2 gives 2 + 8 / 2 = 6, and i = 8 gives trunc(8 - 1 - 4) = 3. The first loop then moves d up
    // until the lower part has pixels; for a box one slice wide at 0, d starts at -1. The second
    // moves it down while nothing lies above it and the slice below still has a positive total.
    int d;
    if (left <= right) d = std::min(hi - 1, i + right / 2);
    else d = std::max(lo, int(std::trunc(double(i) - 1 - double(left) * 0.5)));
    while (d < 0 || (d < 32 && partial[std::size_t(d)] <= 0)) ++d;
    if (d >= 32) return err(QuantizeError{"failed to cut a VBox"});
    while (look[std::size_t(d)] == 0 && d > 0 && partial[std::size_t(d - 1)] > 0) --d;
    // Both halves start as copies of v, and their statistics are stale until the refresh calls
    // below.
    CutResult res{v, true, v};
    if (axis == 0) { res.first.r_hi = std::uint8_t(d); res.second.r_lo = std::uint8_t(d + 1); }
    else if (axis == 1) { res.first.g_hi = std::uint8_t(d); res.second.g_lo = std::uint8_t(d + 1); }
    else { res.first.b_hi = std::uint8_t(d); res.second.b_lo = std::uint8_t(d + 1); }
    refresh(res.first, h);
    refresh(res.second, h);
    return res;
}

// Needs a non-empty queue with the box to cut at the back. Both orders are ascending, so each sort
// puts the next candidate there.
template <class Less>
Result<void, QuantizeError> iterate(std::vector<VBox>& queue, const Histogram& h, Less less, std::uint8_t target) {
    // Counts the boxes gained in this call, starting at 1 whatever the queue already holds.
    std::uint8_t n = 1;
    for (int rep = 0; rep < kMaxIterations; ++rep) {
        // A last box without pixels cannot be cut, and passing it on would make cut fail. An image
        // whose samples were all filtered out therefore runs through the passes and succeeds with
        // its single box.
        if (queue.back().count == 0) {
            std::stable_sort(queue.begin(), queue.end(), less);
            continue;
        }
        VBox last = queue.back();
        queue.pop_back();
        auto c = cut(last, h);
        if (!c) return err(std::move(c).error());
        queue.push_back(c->first);
        if (c->has_second) {
            queue.push_back(c->second);
            n = std::uint8_t(n + 1);
        }
        std::stable_sort(queue.begin(), queue.end(), less);
        if (n >= target) break;
    }
    return {};
}

}  // namespace

Result<std::vector<QuantizedColor>, QuantizeError> quantize(std::span<const std::uint8_t> pixels, PixelLayout layout,
                                                            std::uint8_t quality, std::uint8_t max_colors,
                                                            bool by_population) {
    if (!(quality > 0 && quality <= 10)) return err(QuantizeError{"assertion failed: quality > 0 && quality <= 10"});
    if (!(max_colors > 1)) return err(QuantizeError{"assertion failed: max_colors > 1"});
    const std::size_t bpp = (layout == PixelLayout::Rgb || layout == PixelLayout::Bgr) ? 3 : 4;
    const std::size_t count = pixels.size() / bpp;
    Histogram h(kCells, 0);
    int rmin = 255, rmax = 0, gmin = 255, gmax = 0, bmin = 255, bmax = 0;
    // i counts pixels, so the step is quality * bpp pixels: RGBA at quality 10 reads pixels 0, 40,
    // 80 and so on.
    const std::size_t step = std::size_t(quality) * bpp;
    for (std::size_t i = 0; i < count; i += step) {
        const std::uint8_t* p = pixels.data() + i * bpp;
        int r = 0, g = 0, b = 0, a = 255;
        bool has_a = true;
        switch (layout) {
            case PixelLayout::Rgb: r = p[0]; g = p[1]; b = p[2]; has_a = false; break;
            case PixelLayout::Rgba: r = p[0]; g = p[1]; b = p[2]; a = p[3]; break;
            case PixelLayout::Argb: a = p[0]; r = p[1]; g = p[2]; b = p[3]; break;
            case PixelLayout::Bgr: b = p[0]; g = p[1]; r = p[2]; has_a = false; break;
            case PixelLayout::Bgra: b = p[0]; g = p[1]; r = p[2]; a = p[3]; break;
        }
        if (has_a && a < 125) continue;
        // Near-white is skipped only when all three channels reach 251.
        if (r >= 251 && g >= 251 && b >= 251) continue;
        int r5 = r >> 3, g5 = g >> 3, b5 = b >> 3;
        ++h[std::size_t(cell(r5, g5, b5))];
        rmin = std::min(rmin, r5); rmax = std::max(rmax, r5);
        gmin = std::min(gmin, g5); gmax = std::max(gmax, g5);
        bmin = std::min(bmin, b5); bmax = std::max(bmax, b5);
    }
    VBox first{};
    first.r_lo = std::uint8_t(rmin); first.r_hi = std::uint8_t(rmax);
    first.g_lo = std::uint8_t(gmin); first.g_hi = std::uint8_t(gmax);
    first.b_lo = std::uint8_t(bmin); first.b_hi = std::uint8_t(bmax);
    refresh(first, h);
    std::vector<VBox> queue{first};

    // Phase one aims at three quarters of the colours: 10 gives ceil(7.5) = 8.
    const std::uint8_t t1 = std::uint8_t(std::min(255.0, std::ceil(0.75 * max_colors)));
    if (auto r = iterate(queue, h, by_count, t1); !r) return err(std::move(r).error());
    // iterate cuts before it sorts, so this order picks the first box of phase two even when
    // by_population is set.
    std::stable_sort(queue.begin(), queue.end(), by_count_volume);
    // With 10 colours and 8 boxes the target is 2. As iterate counts from 1 again, one more cut is
    // made and 9 boxes result.
    const std::uint8_t t2 = std::uint8_t((int(max_colors) - int(queue.size())) & 0xFF);
    auto r2 = by_population ? iterate(queue, h, by_count, t2) : iterate(queue, h, by_count_volume, t2);
    if (!r2) return err(std::move(r2).error());
    std::reverse(queue.begin(), queue.end());

    std::uint64_t total = 0;
    for (std::uint32_t c : h) total += c;
    std::vector<QuantizedColor> out;
    out.reserve(queue.size());
    for (const VBox& v : queue) {
        // A box holding all pixels gives 256 and is capped to fit a byte; one with less than 1/256
        // of them gets 0. A total of 0 must not reach the division.
        std::uint64_t share = total == 0 ? 0 : std::min<std::uint64_t>(255, 256 * std::uint64_t(std::max(0, v.count)) / total);
        out.push_back({v.avg[0], v.avg[1], v.avg[2], std::uint8_t(share)});
    }
    return out;
}

}  // namespace vellora::media::colors
