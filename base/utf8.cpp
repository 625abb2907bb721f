#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace vellora::utf8 {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

namespace {

// One character by the well-formed byte sequences of the Unicode standard: the
// lead byte fixes the range of the first continuation byte, which rules out
// overlong forms, surrogates and what lies past U+10FFFF. Returns the length,
// or 0 with `bad` at the byte that breaks the sequence (s.size() when cut).
std::size_t scan_utf8_char(std::string_view s, char32_t& out, std::size_t& bad) {
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
    } else if (c0 == 0xE0) {
        len = 3, lo = 0xA0;
    } else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) {
        len = 3;
    } else if (c0 == 0xED) {
        len = 3, hi = 0x9F;
    } else if (c0 == 0xF0) {
        len = 4, lo = 0x90;
    } else if (c0 >= 0xF1 && c0 <= 0xF3) {
        len = 4;
    } else if (c0 == 0xF4) {
        len = 4, hi = 0x8F;
    } else {
        bad = 0;
        return 0;
    }
    char32_t cp = c0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if (i == s.size()) {
            bad = i;
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < lo || c > hi) {
            bad = i;
            return 0;
        }
        lo = 0x80, hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    out = cp;
    return len;
}

}  // namespace

std::size_t decode_strict(std::string_view s, char32_t& out) {
    if (s.empty()) return 0;
    std::size_t bad = 0;
    return scan_utf8_char(s, out, bad);
}

std::size_t malformed_at(std::string_view s) {
    if (s.empty()) return 0;
    char32_t cp;
    std::size_t bad = 0;
    return scan_utf8_char(s, cp, bad) == 0 ? bad : s.size();
}

bool is_valid(std::string_view s) {
    char32_t c;
    while (!s.empty()) {
        // Frames are mostly plain ASCII: 32, then eight bytes at a time.
        while (s.size() >= 32) {
            std::uint64_t w[4];
            std::memcpy(w, s.data(), 32);
            if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
            s.remove_prefix(32);
        }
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
