/*
 * Converts text between UTF-8 and UTF-16 and does the rounded scaling arithmetic for window code.
 * copy_to_wide_buffer goes through to_wide and then cuts to the buffer, while the two window
 * queries replace a missing answer with a default. Nothing here keeps state between calls.
 */
#include "vellora_tray/ui/util.h"

#include <cstdio>
#include <cstdlib>

#include "libs/paths/utf8.h"

namespace vellora::tray::ui::util {

std::u16string to_wide(std::string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        // The lead byte gives the sequence length; a stray continuation byte such as 0x80 fits no
        // pattern and gets 0, which marks it bad.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n != 0 && i + n <= s.size();
        if (ok) {
            cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < n && ok; ++k) {
                auto cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc >> 6) == 2;
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        // Just one byte is skipped after a failure, so what follows is decoded afresh: E4 41 42
        // gives U+FFFD, then A and B.
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += n;
        if (cp >= 0x10000) {
            // A surrogate pair carries 20 bits: U+1F600 leaves 0xF600, which splits into 0xD83D
            // and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t cp = w[i];
        // A high surrogate followed by a low one is joined and both units are consumed; a
        // surrogate without its partner becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        paths::append_utf8(out, cp);
    }
    return out;
}

void copy_to_wide_buffer(std::span<char16_t> buffer, std::string_view utf8) {
    if (buffer.empty()) return;
    std::u16string w = to_wide(utf8);
    std::size_t n = 0;
    for (; n < w.size() && n < buffer.size(); ++n) buffer[n] = w[n];
    if (n < buffer.size()) buffer[n] = 0;
    buffer[buffer.size() - 1] = 0;
}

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
    // Working on magnitudes in 64 bits keeps the product exact, and half the divisor added first
    // rounds halves away from zero: -3*1/2 gives (3+1)/2 = 2, then -2.
    std::uint64_t m = (mag(a) * mag(b) + mag(c) / 2) / mag(c);
    int s = sign(a) * sign(b) * sign(c);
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
