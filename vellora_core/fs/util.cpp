/*
 * Works on the Linux file system through system calls: makes folders, removes files and trees,
 * checks free space and file size, reads a file whole and lists a folder by creation time. The
 * locked forms look at the path first, take a lockdown of the ignore rules only when there is
 * something to change, and hold it while the plain form runs. Removals report through
 * map_locked_file_error, while most other failures become Error::from_io or a plain error code.
 */
#include "vellora_core/fs/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "vellora_core/util/human_size.h"

namespace vellora::core::fs::util {

namespace {

// Must be called straight after the failed call, because any later call, even close, may overwrite
// errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Tells only that stat succeeds, not that the content can be opened. Links are followed, so a
// dangling one gives false, unlike in lmeta.
bool readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// lstat: a dangling link still counts as there, so it can be removed.
std::optional<struct stat> lmeta(const std::filesystem::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Removes `name` below `dir_fd`: a directory with everything in it, anything
// else (links included) as one name. Nothing is followed.
std::error_code remove_tree_at(int dir_fd, const char* name) {
    // The open itself decides whether the name is a folder, so nothing can be swapped in between a
    // check and its use. Working relative to dir_fd also keeps the removal inside the opened
    // folder when a parent is renamed meanwhile.
    int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With these flags a plain file fails with ENOTDIR and a link with ELOOP or ENOTDIR; both
        // are then removed as single names.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return last_error();
            return {};
        }
        if (errno == ENOENT) return {};
        return last_error();
    }
    // On success the stream owns fd and closedir closes it, so fd may be used for the calls below
    // only until then. On failure fd is still ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        auto ec = last_error();
        ::close(fd);
        return ec;
    }
    std::error_code first;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not fill in d_type, so the kind is asked for separately, again
        // without following links.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        std::error_code ec;
        if (is_dir) {
            ec = remove_tree_at(fd, e->d_name);
        } else if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
            ec = last_error();
        }
        if (ec) {
            // Leaves the loop instead of returning, so that the stream is closed on this path too.
            first = ec;
            break;
        }
    }
    ::closedir(d);
    if (first) return first;
    // AT_REMOVEDIR makes unlinkat act as rmdir, which needs the folder empty; that is why it comes
    // after the loop.
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    return {};
}

Result<void, Error> remove_tree(const std::filesystem::path& path) {
    auto st = lmeta(path);
    if (!st) return {};
    std::error_code ec;
    if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) ec = last_error();
    } else {
        // With AT_FDCWD a relative path starts at the working directory, and an absolute one
        // ignores the descriptor.
        ec = remove_tree_at(AT_FDCWD, path.c_str());
    }
    if (ec) return err(map_locked_file_error(ec, path));
    return {};
}

// Meant for anything but a folder: Linux refuses to unlink a folder with EISDIR, which comes back
// as an I/O error rather than the locked-file one.
Result<void, Error> remove_one(const std::filesystem::path& path) {
    if (!lmeta(path)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(map_locked_file_error(last_error(), path));
    return {};
}

bool is_real_dir(const std::filesystem::path& path) {
    auto st = lmeta(path);
    return st && S_ISDIR(st->st_mode);
}

}  // namespace

// Missing parents are made as well, and a folder that another process makes meanwhile is no error.
Result<void, Error> ensure_dir(const std::filesystem::path& p) {
    if (readable(p)) return {};
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return err(Error::from_io(ec));
    return {};
}

Result<void, Error> ensure_dir_abs(paths::AbsPath path) { return ensure_dir(path.to_path_buf()); }
Result<void, Error> ensure_dir_owned(std::filesystem::path path) { return ensure_dir(path); }

Result<void, Error> ensure_parent_dir(const std::filesystem::path& path) {
    // A bare name such as "a.txt" has no parent, and the parent of "/" is "/" itself; neither
    // leaves a folder to make.
    if (!path.has_parent_path() || path.parent_path() == path) return {};
    return ensure_dir(path.parent_path());
}

Result<void, Error> ensure_dir_locked(const fs_watch::IgnoreRules& rules, const std::filesystem::path& path) {
    if (readable(path)) return {};
    // Taken before the folder is made and held until the return, so the creation falls within the
    // lockdown.
    auto guard = rules.lockdown_new_path(path.native());
    return ensure_dir(path);
}

Result<void, Error> ensure_parent_dir_locked(const fs_watch::IgnoreRules& rules, const std::filesystem::path& path) {
    if (!path.has_parent_path() || path.parent_path() == path) return {};
    return ensure_dir_locked(rules, path.parent_path());
}

Result<void, Error> remove_dir_all(const std::filesystem::path& path) { return remove_tree(path); }
Result<void, Error> remove_dir_all(paths::AbsPath path) { return remove_tree(path.to_path_buf()); }
Result<void, Error> remove_file(const std::filesystem::path& path) { return remove_one(path); }
Result<void, Error> remove_file_owned(std::filesystem::path path) { return remove_one(path); }

Result<void, Error> remove_path(const std::filesystem::path& path) {
    return is_real_dir(path) ? remove_tree(path) : remove_one(path);
}

Result<void, Error> remove_dir_all_locked(const fs_watch::IgnoreRules& rules, const std::filesystem::path& path) {
    // Checked before the lockdown, so a missing path sets up no rule.
    if (!lmeta(path)) return {};
    auto guard = rules.lockdown(path.native());
    return remove_tree(path);
}

Result<void, Error> remove_file_locked(const fs_watch::IgnoreRules& rules, const std::filesystem::path& path) {
    if (!lmeta(path)) return {};
    auto guard = rules.lockdown(path.native());
    return remove_one(path);
}

Result<void, Error> remove_path_locked(const fs_watch::IgnoreRules& rules, const std::filesystem::path& path) {
    return is_real_dir(path) ? remove_dir_all_locked(rules, path) : remove_file_locked(rules, path);
}

Error map_locked_file_error(std::error_code ec, const std::filesystem::path& path) {
    // Linux reports a refused removal as EACCES or EPERM, and both give the same message. Other
    // codes, such as a full or failing disk, keep their own error.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        std::string text = "操作失败，文件被锁定：'" + path.string() + "'";
        std::replace(text.begin(), text.end(), '\\', '/');
        return Error::with_text(ErrorKind::FileError, std::move(text));
    }
    return Error::from_io(ec);
}

Result<void, Error> ensure_free_space(const std::filesystem::path& path, std::uint64_t needed) {
    // The volume of a path not made yet is that of its nearest existing folder.
    std::filesystem::path p = path;
    struct statvfs vfs;
    while (::statvfs(p.c_str(), &vfs) != 0) {
        // Climbs only while the path is missing: for /data/a/b with only /data present it tries
        // /data/a, then /data. Any other error ends the search at once, and the test for a parent
        // equal to the path stops it at the root.
        if (errno != ENOENT || !p.has_parent_path() || p.parent_path() == p) return err(Error::from_io(last_error()));
        p = p.parent_path();
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
    // the product 64 bits wide even where the fields are narrower.
    std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // The first test prevents wrap-around: a needed of UINT64_MAX plus the reserve would come out
    // as the reserve minus one and seem to fit. The reserve is required even when needed is zero.
    if (needed <= UINT64_MAX - kReservedFreeSpace && available >= needed + kReservedFreeSpace) return {};
    return err(Error::with_text(ErrorKind::NotEnoughDiskSpace,
                                "当前磁盘没有足够的剩余空间，至少保留 " +
                                    core::util::human_size(static_cast<double>(kReservedFreeSpace)) + " 空间"));
}

Result<void, Error> ensure_max_file_size(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return err(Error::from_io(last_error()));
    // The limit is inclusive, so a file of exactly kMaxUploadFileSize bytes passes. stat follows
    // links, so the size is that of the target.
    if (static_cast<std::uint64_t>(st.st_size) <= kMaxUploadFileSize) return {};
    return err(Error::with_text(ErrorKind::MaxFileSize, core::util::human_size(static_cast<double>(kMaxUploadFileSize))));
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(last_error());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        auto ec = last_error();
        ::close(fd);
        return err(ec);
    }
    // The size is fixed here, from the open descriptor. A file that grows afterwards is read only
    // up to this length, and an empty one skips the loop.
    std::string buf(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        // A signal interrupted the read before any data came, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read of zero sets no errno, hence the error made by hand. If 10 bytes were
            // expected and the file shrank to 6, one read gives 6, the next gives 0, and the
            // caller gets io_error instead of a buffer padded with zeros.
            auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return err(ec);
        }
        // A read may deliver less than asked, so the next one goes on behind what has arrived.
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return buf;
}

}  // namespace vellora::core::fs::util

namespace vellora::core::fs {

namespace {
std::chrono::system_clock::time_point to_time(const struct statx_timestamp& t) {
    // Both sides count from the Unix epoch, so the sum converts directly; the cast cuts off what
    // the clock's unit cannot hold.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                        std::chrono::nanoseconds(t.tv_nsec)));
}
}  // namespace

Result<std::vector<DirItem>, std::error_code> read_dir_sorted(const std::filesystem::path& path,
                                                             const fs_watch::IgnoreRules& rules) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return err(std::error_code(errno, std::system_category()));
    std::vector<DirItem> items;
    int fd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        DirItem item{path / e->d_name, std::string(n), std::nullopt};
        if (rules.matches_globs(item.path.native())) continue;
        struct statx sx;
        // Looks the name up in the opened folder and reports a link itself. When it fails, for
        // instance because the item has just vanished, the item stays in the list without
        // metadata.
        if (::statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
            DirItemMeta m;
            m.is_dir = S_ISDIR(sx.stx_mode);
            m.is_symlink = S_ISLNK(sx.stx_mode);
            m.size = sx.stx_size;
            m.modified = to_time(sx.stx_mtime);
            // Not every file system records a creation time. The returned mask tells whether the
            // field was filled, and without it created stays empty.
            if (sx.stx_mask & STATX_BTIME) m.created = to_time(sx.stx_btime);
            item.meta = m;
        }
        items.push_back(std::move(item));
    }
    ::closedir(d);
    // One fixed value for all undated items keeps the comparator consistent during the sort. They
    // rank equal to each other and after everything created earlier.
    auto now = std::chrono::system_clock::now();
    std::sort(items.begin(), items.end(), [&](const DirItem& a, const DirItem& b) {
        auto ta = a.meta && a.meta->created ? *a.meta->created : now;
        auto tb = b.meta && b.meta->created ? *b.meta->created : now;
        return ta < tb;
    });
    return items;
}

std::chrono::system_clock::time_point file_time_or_now(const DirItem& item) {
    if (item.meta && item.meta->created) return *item.meta->created;
    // The clock is read on each call, so two calls for the same undated item can give different
    // times.
    return std::chrono::system_clock::now();
}

}  // namespace vellora::core::fs
