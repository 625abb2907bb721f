/*
 * Decodes, writes, checks and counts UTF-8 by its lead and continuation bytes, keeping no state.
 * is_utf8 steps through a text by the lengths decode_utf8 returns, so both accept the same
 * sequences; append_utf8 and count_chars check nothing and rely on valid input.
 */
#include "libs/paths/utf8.h"

namespace vellora::paths {

size_t decode_utf8(std::string_view s, char32_t& out) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    if ((c0 & 0xE0) == 0xC0) { len = 2; cp = c0 & 0x1F; min = 0x80; }
    else if ((c0 & 0xF0) == 0xE0) { len = 3; cp = c0 & 0x0F; min = 0x800; }
    else if ((c0 & 0xF8) == 0xF0) { len = 4; cp = c0 & 0x07; min = 0x10000; }
    else return 0;
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 yields 0, below 0x80. `out` is written only after this
    // check, so a failed decode leaves it alone.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and the low six bits, 0x29, give
// A9.
void append_utf8(std::string& out, char32_t c) {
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

bool is_utf8(std::string_view s) {
    char32_t c;
    while (!s.empty()) {
        size_t n = decode_utf8(s, c);
        // Without this return a malformed byte would loop for ever, as nothing would be removed.
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vellora::paths
