/*
 * Builds and names the error values that the engine's readers and writers return. System failures
 * come in through from_errno, which maps a few errno values to a kind and keeps the number, while
 * the small factories set os_error to 0. Broken preconditions take a separate path, panic, which
 * throws instead of returning.
 */
#include "lumidex/common/io_error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumidex::common {

std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Other: return "other error";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new kind lacks a case.
    return "other error";
}

IoError IoError::from_errno(int errnum) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (errnum) {
        case ENOENT: kind = IoErrorKind::NotFound; break;
        case EEXIST: kind = IoErrorKind::AlreadyExists; break;
        case EACCES:
        case EPERM: kind = IoErrorKind::PermissionDenied; break;
        case EINTR: kind = IoErrorKind::Interrupted; break;
        case EINVAL: kind = IoErrorKind::InvalidInput; break;
        default: break;
    }
    char buf[256];
    // GNU strerror_r returns the text (maybe not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    // The text is copied here, before buf goes out of scope. On Linux in the C locale, ENOENT
    // reads "No such file or directory (system error 2)".
    return IoError{kind, errnum, std::string(text) + " (system error " + std::to_string(errnum) + ")"};
}

std::string IoError::to_string() const {
    // An empty message falls back to the kind's name, so the text is not blank.
    return message.empty() ? std::string(io_error_kind_name(kind)) : message;
}

IoError invalid_data(std::string message) {
    return IoError{IoErrorKind::InvalidData, 0, std::move(message)};
}

IoError invalid_input(std::string message) {
    return IoError{IoErrorKind::InvalidInput, 0, std::move(message)};
}

IoError unexpected_eof() {
    return IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"};
}

void panic(std::string_view message) { throw std::logic_error(std::string(message)); }

}  // namespace lumidex::common
