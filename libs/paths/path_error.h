// PathError: why a path or an entry name may not be written to disk.
#pragma once

#include <string>
#include <string_view>

namespace vellora::paths {

enum class PathErrorKind {
    StripPrefixError,
    EmptyName,
    TooLong,
    NonUtf8,
    NotCrossPlatform,
    UseAbsForRel,
    UseRelForAbs,
};

struct PathError {
    PathErrorKind kind;
    std::string path;            // the path or name (raw bytes); empty for StripPrefixError, EmptyName
    char32_t invalid_char = 0;   // NotCrossPlatform only

    std::string message() const;  // display text
    std::string debug() const;    // variant name with its payload
};

// Text as a double-quoted literal: backslash and double quote escaped, control
// characters as \u{hex} (tab, CR, LF as \t \r \n), bytes that are not UTF-8 as \xNN.
std::string quote_path(std::string_view text);
// One character inside single quotes, with the single quote escaped.
std::string quote_char(char32_t c);

}  // namespace vellora::paths
