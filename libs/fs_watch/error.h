// The watcher library's error: the ignore rules raise Glob, the debouncer
// Watcher and UnexpectedPathNumber.
#pragma once

#include <cstddef>
#include <string>

namespace vellora::fs_watch {

enum class ErrorKind { Io, Watcher, Glob, NonUtf8Path, UnexpectedPathNumber };

struct Error {
    ErrorKind kind = ErrorKind::Glob;
    std::string text;       // Io, Watcher, Glob, NonUtf8Path
    std::size_t expected = 0;  // UnexpectedPathNumber
    std::size_t found = 0;

    static Error glob(std::string text) { return Error{ErrorKind::Glob, std::move(text)}; }
    // The error is only ever shown in its debug form.
    std::string message() const;
};

}  // namespace vellora::fs_watch
