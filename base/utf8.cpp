#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace vellora::utf8 {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::size_t decode_strict(std::string_view s, char32_t& out) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c0 = b(0);
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((c0 & 0xE0) == 0xC0) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if (!is_continuation(b(i))) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || is_surrogate(cp)) return 0;
    out = cp;
    return len;
}

bool is_valid(std::string_view s) {
    char32_t c;
    while (!s.empty()) {
        // Frames are mostly plain ASCII: eight bytes at a time.
        while (s.size() >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data(), 8);
            if (word & 0x8080808080808080ULL) break;
            s.remove_prefix(8);
        }
        if (s.empty()) break;
        const std::size_t n = decode_strict(s, c);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

Decoded decode(std::string_view s, std::size_t pos) {
    char32_t c = kReplacement;
    const std::size_t n = decode_strict(s.substr(pos), c);
    if (n == 0) return {kReplacement, 1};
    return {c, n};
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        append(out, d.cp);
        i += d.len;
    }
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (char ch : s)
        if (!is_continuation(static_cast<unsigned char>(ch))) ++n;
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (; n > 0 && i < s.size(); --n) i += decode(s, i).len;
    return s.substr(0, i);
}

std::size_t floor_boundary(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    while (pos > 0 && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
    return pos;
}

std::string_view cut(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    return s.substr(0, floor_boundary(s, max_bytes));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty()) {
        const Decoded d = decode(s, 0);
        if (!is_white_space(d.cp)) break;
        s.remove_prefix(d.len);
    }
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        const std::size_t start = floor_boundary(s, s.size() - 1);
        const Decoded d = decode(s, start);
        if (start + d.len != s.size() || !is_white_space(d.cp)) break;
        s.remove_suffix(d.len);
    }
    return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        i += d.len;
        if (d.cp >= 0x10000) {
            const char32_t v = d.cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.cp));
        }
    }
    return out;
}

namespace {

// Each character of the units; a lone surrogate goes to `lone`, which says
// whether to go on (with U+FFFD) or stop.
template <class Lone>
bool each_char(std::u16string_view w, std::string& out, Lone lone) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t cp = w[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (is_surrogate(cp)) {
            if (!lone()) return false;
            cp = kReplacement;
        }
        append(out, cp);
    }
    return true;
}

}  // namespace

std::string from_utf16_lossy(std::u16string_view units) {
    std::string out;
    each_char(units, out, [] { return true; });
    return out;
}

std::optional<std::string> from_utf16_strict(std::u16string_view units) {
    std::string out;
    if (!each_char(units, out, [] { return false; })) return std::nullopt;
    return out;
}

}  // namespace vellora::utf8
