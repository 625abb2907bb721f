#include "platform/durable_file.h"

#include <fcntl.h>

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {
OsError durable_error(const std::error_code& ec) { return OsError::from_errno(ec.value()); }
}  // namespace

Result<void, OsError> write_file_synced(FileSystem& files, const fs::path& path, std::string_view bytes,
                                        mode_t mode) {
    auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd.ok()) return err(durable_error(fd.error()));
    auto w = write_all(files, fd.value().get(), bytes);
    if (w.ok()) w = files.fsync(fd.value().get());
    auto c = files.close(std::move(fd).value());
    if (!w.ok()) return err(durable_error(w.error()));
    if (!c.ok()) return err(durable_error(c.error()));
    return {};
}

Result<void, OsError> sync_parent_dir(FileSystem& files, const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (auto r = files.sync_dir(dir); !r.ok()) return err(durable_error(r.error()));
    return {};
}

Result<void, OsError> replace_file_durably(FileSystem& files, const fs::path& path, std::string_view bytes,
                                           mode_t mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    // The new file never opens up what the user closed: it takes the old
    // file's permissions where they are narrower (a settings file made 0600
    // because it holds a key stays 0600), and a ".tmp" left by a crash, whose
    // permissions a truncating open would keep, goes first.
    if (auto old = files.stat(path); old.ok() && old->is_regular()) mode &= old->mode & 07777;
    (void)files.unlink(tmp);
    if (auto w = write_file_synced(files, tmp, bytes, mode); !w.ok()) {
        (void)files.unlink(tmp);
        return w;
    }
    if (auto r = files.rename(tmp, path); !r.ok()) {
        (void)files.unlink(tmp);
        return err(durable_error(r.error()));
    }
    return sync_parent_dir(files, path);
}

}  // namespace vellora::platform
