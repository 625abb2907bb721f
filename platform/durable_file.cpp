#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

Result<void, OsError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(OsError::from_errno(errno));
        }
        if (n == 0) return err(OsError::from_errno(EIO));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<void, OsError> write_file_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return err(OsError::from_errno(errno));
    auto r = write_all(fd, bytes);
    if (r.ok() && ::fsync(fd) != 0) r = err(OsError::from_errno(errno));
    if (::close(fd) != 0 && r.ok()) r = err(OsError::from_errno(errno));
    return r;
}

Result<void, OsError> sync_parent_dir(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(OsError::from_errno(errno));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return err(OsError::from_errno(e));
    return {};
}

Result<void, OsError> replace_file_durably(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    if (auto w = write_file_synced(tmp, bytes, mode); !w.ok()) {
        ::unlink(tmp.c_str());
        return w;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(OsError::from_errno(e));
    }
    return sync_parent_dir(path);
}

}  // namespace vellora::platform
