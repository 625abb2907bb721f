#include "libs/settings/port_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "libs/settings/app_dirs.h"

namespace vellora::settings {

using platform::OsError;

Result<PortFile, OsError> open_port_file() {
    auto path = port_file::port_file_path();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(OsError::from_errno(errno));
    auto lock_path = path.parent_path() / "server.port.lock";
    auto lock = platform::FileLock::open(lock_path);
    if (!lock.ok()) {
        ::close(fd);
        return err(std::move(lock).error());
    }
    return PortFile(fd, std::move(lock).value());
}

PortFile::PortFile(PortFile&& other) noexcept
    : port_fd_(std::exchange(other.port_fd_, -1)), lock_(std::move(other.lock_)) {}

PortFile::~PortFile() {
    if (lock_.held()) (void)lock_.unlock();
    if (port_fd_ >= 0) ::close(port_fd_);
}

Result<void, OsError> PortFile::try_lock() { return lock_.try_lock(); }
Result<void, OsError> PortFile::unlock() { return lock_.unlock(); }

std::optional<uint16_t> PortFile::read_port() {
    // Always from the start, so a handle that has written or read before reads the same.
    std::string text;
    char buf[64];
    off_t off = 0;
    for (;;) {
        ssize_t n = ::pread(port_fd_, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what was read so far
        text.append(buf, static_cast<size_t>(n));
        off += n;
        if (text.size() > 4096) return std::nullopt;  // no port is this long
    }
    if (!utf8::is_valid(text)) text.clear();
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

Result<void, OsError> PortFile::write_port(uint16_t port) {
    if (::ftruncate(port_fd_, 0) != 0) return err(OsError::from_errno(errno));
    std::string digits = std::to_string(port);
    // Written at offset 0 whatever the handle's position, so a rewrite never leaves a gap before the digits.
    size_t done = 0;
    while (done < digits.size()) {
        ssize_t n = ::pwrite(port_fd_, digits.data() + done, digits.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(OsError::from_errno(errno));
        }
        if (n == 0) return err(OsError::fail("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace vellora::settings
