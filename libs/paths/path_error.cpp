#include "libs/paths/path_error.h"

#include "base/debug_text.h"

namespace vellora::paths {

std::string quote_path(std::string_view text) { return debug_quoted(text); }

std::string quote_char(char32_t c) {
    std::string out = "'";
    append_debug_escaped(out, c, '\'');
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
