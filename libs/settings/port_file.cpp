#include "libs/settings/port_file.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "libs/settings/app_dirs.h"

namespace vellora::settings {

using platform::OsError;

namespace {

OsError port_os_error(const std::error_code& ec) { return OsError::from_errno(ec.value()); }

}  // namespace

Result<PortFile, OsError> open_port_file(std::shared_ptr<platform::FileSystem> files) {
    // The data folder is made, through the same file system, only when it is
    // missing: a first start, which makes the other per-user folders with it.
    const auto path = port_file::port_file_location();
    auto fd = files->open(path, O_RDWR | O_CREAT, 0644);
    std::optional<std::string> not_made;
    if (!fd.ok() && fd.error() == std::errc::no_such_file_or_directory) {
        if (auto made = create_app_dirs(*files); !made.ok()) not_made = made.error();
        fd = files->open(path, O_RDWR | O_CREAT, 0644);
    }
    if (!fd.ok()) {
        // A folder that could not be made says more than the file still missing.
        const bool missing = fd.error() == std::errc::no_such_file_or_directory;
        return err(OsError{port_os_error(fd.error()).code,
                           missing && not_made ? *not_made : path.string() + ": " + fd.error().message()});
    }
    // Anyone who can open the lock file can take the lock: it is the user's alone,
    // also when an earlier version made it readable to all (a lock file that is
    // not the user's to change is not one to trust).
    const auto lock_path = path.parent_path() / "server.port.lock";
    auto lock = files->open(lock_path, O_WRONLY | O_CREAT, 0600);
    if (lock.ok()) {
        if (auto own = files->fchmod(lock.value().get(), 0600); !own.ok()) {
            (void)files->close(std::move(lock).value());
            lock = err(own.error());
        }
    }
    if (!lock.ok()) {
        (void)files->close(std::move(fd).value());
        return err(OsError{port_os_error(lock.error()).code, lock_path.string() + ": " + lock.error().message()});
    }
    return PortFile(std::move(files), std::move(fd).value(), std::move(lock).value());
}

PortFile::PortFile(PortFile&& other) noexcept
    : files_(std::move(other.files_)),
      port_fd_(std::move(other.port_fd_)),
      lock_fd_(std::move(other.lock_fd_)),
      held_(std::exchange(other.held_, false)) {}

PortFile::~PortFile() {
    if (!files_) return;  // moved from
    if (held_) (void)files_->unlock(lock_fd_.get());
    if (port_fd_.valid()) (void)files_->close(std::move(port_fd_));
    if (lock_fd_.valid()) (void)files_->close(std::move(lock_fd_));
}

Result<void, OsError> PortFile::try_lock() {
    if (auto r = files_->lock(lock_fd_.get(), platform::FsLock::Exclusive, false); !r.ok())
        return err(port_os_error(r.error()));
    held_ = true;
    return {};
}

Result<void, OsError> PortFile::unlock() {
    // flock would report success here; the callers expect to hear that nothing was held.
    if (!held_) return err(OsError::fail("The file is not locked by this handle"));
    if (auto r = files_->unlock(lock_fd_.get()); !r.ok()) return err(port_os_error(r.error()));
    held_ = false;
    return {};
}

std::optional<uint16_t> PortFile::read_port() {
    // Always from the start, so a handle that has written or read before reads the same.
    std::string text;
    char buf[64];
    std::uint64_t off = 0;
    for (;;) {
        auto n = files_->read_at(port_fd_.get(), buf, sizeof buf, off);
        if (!n.ok() || n.value() == 0) break;  // a read error keeps what was read so far
        text.append(buf, n.value());
        off += n.value();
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
    // Emptied first: a write that fails half-way leaves no digits rather than
    // new digits over old ones, which would name some other port.
    if (auto r = files_->truncate(port_fd_.get(), 0); !r.ok()) return err(port_os_error(r.error()));
    std::string digits = std::to_string(port);
    // Written at offset 0 whatever the handle's position, so a rewrite never leaves a gap before the digits.
    std::size_t done = 0;
    while (done < digits.size()) {
        auto n = files_->write_at(port_fd_.get(), digits.data() + done, digits.size() - done, done);
        if (!n.ok()) {
            // Nothing half-written stays behind.
            (void)files_->truncate(port_fd_.get(), 0);
            return err(port_os_error(n.error()));
        }
        if (n.value() == 0) return err(OsError::fail("failed to write whole buffer"));
        done += n.value();
    }
    return {};
}

}  // namespace vellora::settings
