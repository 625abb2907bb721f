#include "vellora_uix/plugins/resample.h"

#include <algorithm>
#include <cmath>

namespace vellora::uix::plugins {

namespace {

double catmull_rom(double x) {
    x = std::fabs(x);
    if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}

struct Taps {
    std::uint32_t first = 0;
    std::vector<double> weights;
};

// For each output position, the input range and normalised weights; the
// filter widens when shrinking so that every input pixel counts.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out) {
    std::vector<Taps> taps(out);
    const double ratio = static_cast<double>(in) / out;
    const double scale = std::max(1.0, ratio);
    const double support = 2.0 * scale;
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t first = std::max<std::int64_t>(0, lo);
        const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(in) - 1, hi);
        Taps& t = taps[i];
        t.first = static_cast<std::uint32_t>(first);
        double sum = 0;
        for (std::int64_t j = first; j <= last; ++j) {
            const double w = catmull_rom((static_cast<double>(j) + 0.5 - centre) / scale);
            t.weights.push_back(w);
            sum += w;
        }
        if (sum != 0) {
            for (auto& w : t.weights) w /= sum;
        }
    }
    return taps;
}

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_into(std::uint32_t w, std::uint32_t h, std::uint32_t side) {
    if (w == 0 || h == 0) return {side, side};
    const double s = std::min(static_cast<double>(side) / w, static_cast<double>(side) / h);
    const auto nw = static_cast<std::uint32_t>(std::max(1L, std::lround(w * s)));
    const auto nh = static_cast<std::uint32_t>(std::max(1L, std::lround(h * s)));
    return {std::min(nw, side), std::min(nh, side)};
}

Rgba resize_catmull_rom(const Rgba& src, std::uint32_t width, std::uint32_t height) {
    Rgba out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return out;
    const auto xt = taps_for(src.width, width);
    const auto yt = taps_for(src.height, height);
    // Horizontal pass into doubles, then vertical.
    std::vector<double> mid(std::size_t{width} * src.height * 4);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.pixels.data() + std::size_t{y} * src.width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            const Taps& t = xt[x];
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const std::uint8_t* p = row + std::size_t{t.first + static_cast<std::uint32_t>(k)} * 4;
                for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
            }
            std::copy(acc, acc + 4, mid.begin() + (std::size_t{y} * width + x) * 4);
        }
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        const Taps& t = yt[y];
        for (std::uint32_t x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const double* p = mid.data() + (std::size_t{t.first + static_cast<std::uint32_t>(k)} * width + x) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
            }
            for (int c = 0; c < 4; ++c) out.pixels[(std::size_t{y} * width + x) * 4 + c] = clamp8(acc[c]);
        }
    }
    return out;
}

Rgba fit_square(const Rgba& src, std::uint32_t side) {
    if (src.width == side && src.height == side) return src;
    auto [w, h] = fit_into(src.width, src.height, side);
    return resize_catmull_rom(src, w, h);
}

}  // namespace vellora::uix::plugins
