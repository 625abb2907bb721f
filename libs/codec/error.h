// Decoding errors of the codec. Each carries its kind and the full display text,
// built the way every reader of the system words it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellora::codec {

class Value;

enum class ErrorKind {
    syntax,           // the JSON text itself; the text ends with " at line L column C"
    missing_field,    // "missing field `k`"
    duplicate_field,  // "duplicate field `k`"
    unknown_variant,  // "unknown variant `x`, expected ..."
    invalid_type,     // "invalid type: <found>, expected <what>"
    invalid_value,    // "invalid value: <found>, expected <what>"
    invalid_length,   // "invalid length <n>, expected <what>"
    custom,           // a text of its own ("Need an array", the integer parser's texts)
};

struct Error {
    ErrorKind kind = ErrorKind::custom;
    std::string text;
    // Syntax errors: where the reader stopped (1-based line, column as in the text); 0 otherwise.
    std::size_t line = 0;
    std::size_t column = 0;
    const std::string& message() const { return text; }
    // The text without its " at line L column C" ending.
    std::string bare_message() const;
};

using Status = Result<void, Error>;

// How a found value is named in error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// `names` are the variant wire names in declaration order.
Error unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
inline Error invalid_type(const char* found, std::string_view expected) { return invalid_type(std::string_view(found), expected); }
inline Error invalid_type(const std::string& found, std::string_view expected) { return invalid_type(std::string_view(found), expected); }
inline Error invalid_value(const std::string& found, std::string_view expected) { return invalid_value(std::string_view(found), expected); }
inline Error invalid_value(const char* found, std::string_view expected) { return invalid_value(std::string_view(found), expected); }
Error invalid_length(std::size_t count, std::string_view expected);
Error custom(std::string text);

// "1 element" / "N elements".
std::string elements(std::size_t n);

}  // namespace vellora::codec
