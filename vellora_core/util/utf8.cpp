/*
 * Decodes one UTF-8 sequence by its lead byte; each rejected form takes a single byte, so a
 * caller's loop keeps moving and tries again at the next byte.
 */
#include "vellora_core/util/utf8.h"

namespace vellora::core::util::utf8 {

Decoded decode(std::string_view s, size_t pos) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) return {c, 1};
    size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (pos + len > s.size()) return {0xFFFD, 1};
    for (size_t i = 1; i < len; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    // min refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
    // Surrogates and values past U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, len};
}

}  // namespace vellora::core::util::utf8
