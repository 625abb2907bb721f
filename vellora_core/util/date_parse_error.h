// The error of reading a date-time text; its texts are the ones the core shows.
#pragma once

#include <string_view>

namespace vellora::core {

enum class DateParseErrorKind {
    OutOfRange,
    Impossible,
    NotEnough,
    Invalid,
    TooShort,
    TooLong,
    BadFormat,
};

struct DateParseError {
    DateParseErrorKind kind;

    std::string_view message() const;
    std::string_view name() const;  // the kind's name, for debug forms
    bool operator==(const DateParseError&) const = default;
};

}  // namespace vellora::core
