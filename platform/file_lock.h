// An exclusive lock over a whole file that fails at once when it is taken.
// The lock belongs to one open handle (flock on its own descriptor), so two
// handles exclude each other whether they live in one process or in two;
// closing the handle, or the end of the process, releases it.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

class FileLock {
public:
    // Opens `path` for writing, creating it when missing (content kept).
    static Result<FileLock, OsError> open(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // closes the handle, which releases a held lock

    // Success when this handle now holds the lock; an error when another handle holds it.
    Result<void, OsError> try_lock();
    // Waits until this handle holds the lock.
    Result<void, OsError> lock();
    // An error when this handle holds no lock.
    Result<void, OsError> unlock();
    bool held() const { return held_; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace vellora::platform
