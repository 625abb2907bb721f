/*
 * Turns text into ASCII through a generated two-level table: lookup() finds a 16-bit value for a
 * code point, and rendering() turns it into a slice of one shared character pool. text() decodes
 * its input one character at a time and joins the slices, while of_char() answers for a single
 * character.
 */
#include "vellora_core/util/translit.h"

#include <cstdint>

#include "base/utf8.h"

namespace vellora::core::util::translit {

namespace {

#include "vellora_core/util/translit_table.inc"

// The top bit marks a rendering that needs a space before a following letter or digit; the low 15
// bits are a one-based index.
constexpr uint16_t kWordFlag = 0x8000;

// The table value of a non-ASCII code point: 0 when it has no rendering.
uint16_t lookup(char32_t cp) {
    uint32_t block = cp >> 8;
    // The bound is tested before kBlockOf is read. Its entries are one-based so that 0 can mean an
    // absent block: U+4E2D looks up block 0x4E, then entry 0x2D.
    if (block > kMaxBlock || kBlockOf[block] == 0) return 0;
    return kBlocks[kBlockOf[block] - 1][cp & 0xFF];
}

std::string_view rendering(uint16_t v) {
    // Needs a nonzero index: value 1, with or without the flag, is entry 0, which runs from
    // kOffsets[0] to kOffsets[1].
    uint16_t i = (v & ~kWordFlag) - 1;
    return std::string_view(kPool + kOffsets[i], kOffsets[i + 1] - kOffsets[i]);
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::string_view> of_char(char32_t cp) {
    // Static, because the returned view points into it and must outlive the call.
    static const std::string ascii = [] {
        std::string s(128, '\0');
        for (int i = 0; i < 128; ++i) s[i] = static_cast<char>(i);
        return s;
    }();
    if (cp < 0x80) return std::string_view(ascii).substr(cp, 1);
    uint16_t v = lookup(cp);
    if (v == 0) return std::nullopt;
    return rendering(v);
}

std::string text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;  // the last rendering was a syllable
    for (size_t pos = 0; pos < s.size();) {
        auto d = utf8::decode(s, pos);
        pos += d.len;
        std::string_view r;
        bool word = false;
        if (d.cp < 0x80) {
            r = s.substr(pos - 1, 1);
        } else {
            uint16_t v = lookup(d.cp);
            // Skipping leaves pending_space as it was, so a dropped character between a syllable
            // and a letter does not lose the space.
            if (v == 0) continue;
            r = rendering(v);
            word = (v & kWordFlag) != 0;
        }
        if (pending_space && !r.empty() && is_alnum(r.front())) out += ' ';
        out += r;
        pending_space = word;
    }
    return out;
}

}  // namespace vellora::core::util::translit
