/*
 * Text is decoded one character at a time and each is appended escaped or as it is; a byte that
 * doesn't decode is written as hex, so malformed input still gives complete output.
 */
#include "base/debug_text.h"

#include <cstdio>

#include "base/utf8.h"

namespace vellora {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void append_debug_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
        return;
    }
    if (is_control(c)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
        return;
    }
    utf8::append(out, c);
}

void append_debug_escaped(std::string& out, std::string_view text, char quote) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        const std::size_t n = utf8::decode_strict(text.substr(i), c);
        // Nothing decoded: one byte is consumed and decoding restarts at the next, so the loop
        // always advances.
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        append_debug_escaped(out, c, quote);
        i += n;
    }
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    append_debug_escaped(out, text);
    out.push_back('"');
    return out;
}

}  // namespace vellora
