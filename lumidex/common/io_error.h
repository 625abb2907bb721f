// The engine's I/O error: every reader of stored bytes and every writer returns
// it. Broken preconditions of the calling code are not errors: they panic.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumidex::common {

enum class IoErrorKind {
    InvalidData,
    UnexpectedEof,
    InvalidInput,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    WriteZero,
    Interrupted,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_error = 0;  // errno when the error came from a system call, else 0
    std::string message;

    // Kind from the errno value, message the system's text.
    static IoError from_errno(int errnum);
    std::string to_string() const;
};

template <class T>
using IoResult = vellora::Result<T, IoError>;

IoError invalid_data(std::string message);
IoError invalid_input(std::string message);
// Kind unexpected end of file, "failed to fill whole buffer".
IoError unexpected_eof();

// A mistake of the calling code: throws std::logic_error with the text.
[[noreturn]] void panic(std::string_view message);

// A cursor over bytes in memory: reading shrinks it from the front.
using Bytes = std::span<const uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace lumidex::common
