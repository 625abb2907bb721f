/*
 * Wraps flock on a descriptor that the object owns. The kernel keeps the real lock; held_ only
 * records what this handle last achieved, so that unlock can refuse when there is nothing to
 * release.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vellora::platform {

Result<FileLock, OsError> FileLock::open(const std::filesystem::path& path) {
    // Without O_CLOEXEC a program started by this process would inherit the descriptor, and with
    // it the lock, which would then outlive this handle.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(OsError::from_errno(errno));
    return FileLock(fd);
}

// The source is left with -1 and not held, so the descriptor is closed by one owner only.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void, OsError> FileLock::try_lock() {
    int rc;
    // A lock held elsewhere comes back at once as EWOULDBLOCK and is returned as an error; only an
    // interrupting signal leads to another try.
    do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return err(OsError::from_errno(errno));
    held_ = true;
    return {};
}

Result<void, OsError> FileLock::lock() {
    int rc;
    do rc = ::flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return err(OsError::from_errno(errno));
    held_ = true;
    return {};
}

Result<void, OsError> FileLock::unlock() {
    // flock would report success here; the callers expect to hear that nothing was held.
    if (!held_) return err(OsError::fail("The file is not locked by this handle"));
    if (::flock(fd_, LOCK_UN) != 0) return err(OsError::from_errno(errno));
    held_ = false;
    return {};
}

}  // namespace vellora::platform
