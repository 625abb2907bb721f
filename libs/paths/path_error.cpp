#include "libs/paths/path_error.h"

#include <cstdio>

#include "libs/paths/utf8.h"

namespace vellora::paths {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, char32_t c, char quote) {
    char buf[16];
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
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
        return;
    }
    append_utf8(out, c);
}

}  // namespace

std::string quote_path(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        size_t n = decode_utf8(text.substr(i), c);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        append_escaped(out, c, '"');
        i += n;
    }
    out.push_back('"');
    return out;
}

std::string quote_char(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out.push_back('\'');
    return out;
}

std::string PathError::message() const {
    switch (kind) {
        case PathErrorKind::StripPrefixError:
            return "The prefix was not found when calling `strip_prefix`";
        case PathErrorKind::EmptyName: return "Empty entry name";
        case PathErrorKind::TooLong: return path + " is too long";
        case PathErrorKind::NonUtf8:
            return "The path " + quote_path(path) + " contains non-UTF-8 character";
        case PathErrorKind::NotCrossPlatform:
            return "The path " + quote_path(path) + " is not cross-platform because of character " +
                   quote_char(invalid_char);
        case PathErrorKind::UseAbsForRel: return "Try to create relative path using absolute path";
        case PathErrorKind::UseRelForAbs: return "Try to create absolute path using relative path";
    }
    return "";
}

std::string PathError::debug() const {
    switch (kind) {
        case PathErrorKind::StripPrefixError: return "StripPrefixError(StripPrefixError(()))";
        case PathErrorKind::EmptyName: return "EmptyName";
        case PathErrorKind::TooLong: return "TooLong(" + quote_path(path) + ")";
        case PathErrorKind::NonUtf8: return "NonUtf8(" + quote_path(path) + ")";
        case PathErrorKind::NotCrossPlatform:
            return "NotCrossPlatform { path: " + quote_path(path) + ", invalid_char: " + quote_char(invalid_char) +
                   " }";
        case PathErrorKind::UseAbsForRel: return "UseAbsForRel(" + quote_path(path) + ")";
        case PathErrorKind::UseRelForAbs: return "UseRelForAbs(" + quote_path(path) + ")";
    }
    return "";
}

}  // namespace vellora::paths
