/*
 * Reads a window's rectangle and DPI from the desktop, with defaults where it gives no answer, and
 * computes a*b/c with rounding in 64-bit integers. Both multiply-divide functions end the process
 * through divide_by_zero before they would divide by 0.
 */
#include "vellora_tray/ui/window_geometry.h"

#include <cstdio>
#include <cstdlib>

namespace vellora::tray::ui::util {

platform::Rect window_rect(const platform::Desktop& desktop, platform::WindowHandle h) {
    return desktop.window_rect(h).value_or(platform::Rect{});
}

namespace {
[[noreturn]] void divide_by_zero() {
    std::fputs("attempt to divide by zero\n", stderr);
    std::abort();
}
}  // namespace

std::optional<std::int32_t> mul_div(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (c == 0) divide_by_zero();
    auto mag = [](std::int32_t v) { return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v); };
    auto sign = [](std::int32_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    std::uint64_t m = (mag(a) * mag(b) + mag(c) / 2) / mag(c);
    int s = sign(a) * sign(b) * sign(c);
    // The magnitude 2147483648 fits only as a negative result, and negating after the cast below
    // could not produce it, so INT32_MIN is returned directly.
    if (s < 0 && m == 2147483648ull) return INT32_MIN;
    if (m > 2147483647ull) return std::nullopt;
    return static_cast<std::int32_t>(m) * (s < 0 ? -1 : 1);
}

std::optional<std::uint32_t> mul_div_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (c == 0) divide_by_zero();
    std::uint64_t r = (static_cast<std::uint64_t>(a) * b + c / 2) / c;
    if (r > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(r);
}

std::uint32_t dpi_of(const platform::Desktop& desktop, platform::WindowHandle h) {
    return desktop.dpi_for_window(h).value_or(96);
}

}  // namespace vellora::tray::ui::util
