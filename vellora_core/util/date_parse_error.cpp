#include "vellora_core/util/date_parse_error.h"

namespace vellora::core {

std::string_view DateParseError::message() const {
    switch (kind) {
        case DateParseErrorKind::OutOfRange: return "input is out of range";
        case DateParseErrorKind::Impossible: return "no possible date and time matching input";
        case DateParseErrorKind::NotEnough: return "input is not enough for unique date and time";
        case DateParseErrorKind::Invalid: return "input contains invalid characters";
        case DateParseErrorKind::TooShort: return "premature end of input";
        case DateParseErrorKind::TooLong: return "trailing input";
        case DateParseErrorKind::BadFormat: return "bad or unsupported format string";
    }
    return "bad or unsupported format string";
}

std::string_view DateParseError::name() const {
    switch (kind) {
        case DateParseErrorKind::OutOfRange: return "OutOfRange";
        case DateParseErrorKind::Impossible: return "Impossible";
        case DateParseErrorKind::NotEnough: return "NotEnough";
        case DateParseErrorKind::Invalid: return "Invalid";
        case DateParseErrorKind::TooShort: return "TooShort";
        case DateParseErrorKind::TooLong: return "TooLong";
        case DateParseErrorKind::BadFormat: return "BadFormat";
    }
    return "BadFormat";
}

}  // namespace vellora::core
