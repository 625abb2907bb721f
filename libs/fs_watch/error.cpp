/*
 * Renders an Error as one line of debug text; the free text is put in quotes with inner quotes and
 * backslashes escaped, so `a"b` becomes `Io("a\"b")`.
 */
#include "libs/fs_watch/error.h"

namespace vellora::fs_watch {

namespace {
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string Error::message() const {
    switch (kind) {
        case ErrorKind::Io: return "Io(" + quoted(text) + ")";
        case ErrorKind::Watcher: return "Watcher(" + quoted(text) + ")";
        case ErrorKind::Glob: return "Glob(" + quoted(text) + ")";
        case ErrorKind::NonUtf8Path: return "NonUtf8Path(" + quoted(text) + ")";
        // This kind prints the two counts and leaves `text` out.
        case ErrorKind::UnexpectedPathNumber:
            return "UnexpectedPathNumber { expected: " + std::to_string(expected) + ", found: " + std::to_string(found) + " }";
    }
    // Reached only if `kind` holds a value outside the enum.
    return "Unknown";
}

}  // namespace vellora::fs_watch
