#include "vellora_core/api/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "libs/fs_watch/ignore.h"
#include "vellora_core/fs/path.h"

namespace vellora::core::api::file_ops {
namespace {

const char kTypeMismatch[] = "只允许同类型覆盖";

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

Error copy_error(const std::string& what, std::error_code ec) {
    std::string text = what + ": " + ec.message();
    return Error::wrap(ErrorKind::FsCopyError, text, "Error { kind: Other, message: " + debug_quote(text) + " }");
}

Error locked_error(const stdfs::path& source) {
    return Error::with_text(ErrorKind::FileError, "操作失败，文件被锁定：'" + source.string() + "'");
}

Error exists_error(const stdfs::path& target) {
    return Error::with_text(ErrorKind::EntryAlreadyExists, target.string());
}

// Stat without following a final link: walks never follow links.
bool lstat_of(const stdfs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }
bool stat_of(const stdfs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// One atomic "rename unless something is there". Falls back to link+unlink
// for files where the file system has no RENAME_NOREPLACE.
int rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st;
    if (lstat_of(from, st) && S_ISREG(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return errno;
        if (::unlink(from.c_str()) != 0) return errno;
        return 0;
    }
    if (lstat_of(to, st)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int plain_rename(const stdfs::path& from, const stdfs::path& to, Overwrite ow) {
    if (ow == Overwrite::Never) return rename_noreplace(from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies one regular file into `target` through a fresh name beside it, so a
// reader never sees a half file and Never can refuse atomically at the end.
Result<void, Error> copy_file_into(const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    std::string tmpl = (target.parent_path() / ".vl-copy-XXXXXX").string();
    int out = ::mkstemp(tmpl.data());
    if (out < 0) return err(copy_error("create " + tmpl, errno_code(errno)));
    stdfs::path tmp(tmpl);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    auto fail = [&](const std::string& what, int e) {
        if (in >= 0) ::close(in);
        ::close(out);
        ::unlink(tmp.c_str());
        return err(copy_error(what, errno_code(e)));
    };
    if (in < 0) return fail("open " + source.string(), errno);
    std::vector<char> buf(64000);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read " + source.string(), errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail("write " + tmp.string(), errno);
            }
            done += w;
        }
    }
    struct stat st;
    if (::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 07777);
    ::close(in);
    if (::fsync(out) != 0 || ::close(out) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(copy_error("write " + tmp.string(), errno_code(e)));
    }
    if (int e = plain_rename(tmp, target, ow); e != 0) {
        ::unlink(tmp.c_str());
        if (e == EEXIST) return err(exists_error(target));
        return err(copy_error("rename into " + target.string(), errno_code(e)));
    }
    return {};
}

Result<void, Error> copy_link(const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    std::error_code ec;
    auto dest = stdfs::read_symlink(source, ec);
    if (ec) return err(copy_error("read link " + source.string(), ec));
    struct stat st;
    if (lstat_of(target, st)) {
        if (ow == Overwrite::Never) return err(exists_error(target));
        if (S_ISDIR(st.st_mode)) return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
        ::unlink(target.c_str());
    }
    stdfs::create_symlink(dest, target, ec);
    if (ec) return err(copy_error("make link " + target.string(), ec));
    return {};
}

// Every clash a Never merge of `source` into `target` would meet, checked
// before anything moves so a refusal leaves both trees as they were.
Result<void, Error> check_no_clash(const stdfs::path& source, const stdfs::path& target) {
    std::error_code ec;
    for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        auto to = target / it->path().filename();
        struct stat s, t;
        if (!lstat_of(to, t)) continue;
        if (!lstat_of(it->path(), s)) continue;
        if (S_ISDIR(s.st_mode) && S_ISDIR(t.st_mode)) {
            VL_TRY(check_no_clash(it->path(), to));
            continue;
        }
        return err(exists_error(to));
    }
    if (ec) return err(copy_error("list " + source.string(), ec));
    return {};
}

// The recursive copy facility: contents of `source` into `target`,
// `remove_source` makes it a move (each item removed once copied).
Result<void, Error> transfer_tree(const stdfs::path& source, const stdfs::path& target, Overwrite ow,
                                  bool remove_source) {
    std::error_code ec;
    struct stat t;
    if (!lstat_of(target, t)) {
        stdfs::create_directories(target, ec);
        if (ec) return err(copy_error("create " + target.string(), ec));
    } else if (!S_ISDIR(t.st_mode)) {
        return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
    }
    std::vector<stdfs::path> children;
    for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(it->path());
    if (ec) return err(copy_error("list " + source.string(), ec));
    for (const auto& child : children) {
        auto to = target / child.filename();
        struct stat s;
        if (!lstat_of(child, s)) return err(copy_error("read " + child.string(), errno_code(errno)));
        if (S_ISDIR(s.st_mode)) {
            VL_TRY(transfer_tree(child, to, ow, remove_source));
            continue;
        }
        if (remove_source && plain_rename(child, to, ow) == 0) continue;  // same volume after all
        struct stat tt;
        if (lstat_of(to, tt) && S_ISDIR(tt.st_mode))
            return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
        if (S_ISLNK(s.st_mode)) {
            VL_TRY(copy_link(child, to, ow));
        } else {
            VL_TRY(copy_file_into(child, to, ow));
        }
        if (remove_source && ::unlink(child.c_str()) != 0)
            return err(copy_error("remove " + child.string(), errno_code(errno)));
    }
    // rmdir only removes an empty folder: nothing that was not moved is lost.
    if (remove_source && ::rmdir(source.c_str()) != 0)
        return err(copy_error("remove " + source.string(), errno_code(errno)));
    return {};
}

}  // namespace

bool same_path(const stdfs::path& a, const stdfs::path& b) {
    auto strip = [](const stdfs::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p) {
            std::string s = c.string();
            if (s.empty() || (s == "." && !parts.empty())) continue;
            parts.push_back(s);
        }
        return parts;
    };
    return strip(a) == strip(b);
}

bool differ_only_in_case(const stdfs::path& a, const stdfs::path& b) {
    const std::string& x = a.native();
    const std::string& y = b.native();
    if (x.size() != y.size() || x == y) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(x[i]) != fold(y[i])) return false;
    }
    return true;
}

Result<void, Error> rename_path(const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    int e = plain_rename(source, target, ow);
    if (e == 0) return {};
    if (e == EXDEV) return move_across_volumes(source, target, ow);
    if (e == EEXIST || (e == ENOTEMPTY && ow == Overwrite::Never)) return err(exists_error(target));
    if (e == EACCES || e == EPERM || e == EBUSY || e == ETXTBSY) return err(locked_error(source));
    return err(Error::from_io(errno_code(e)));
}

Result<void, Error> move_across_volumes(const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    struct stat s;
    if (!lstat_of(source, s)) return err(copy_error("read " + source.string(), errno_code(errno)));
    if (S_ISDIR(s.st_mode)) {
        if (ow == Overwrite::Never) VL_TRY(check_no_clash(source, target));
        return transfer_tree(source, target, ow, true);
    }
    if (S_ISLNK(s.st_mode)) {
        VL_TRY(copy_link(source, target, ow));
    } else {
        VL_TRY(copy_file_into(source, target, ow));
    }
    if (::unlink(source.c_str()) != 0) return err(copy_error("remove " + source.string(), errno_code(errno)));
    return {};
}

Result<void, Error> move_path(const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (same_path(source, target)) return {};
    struct stat s, t;
    const bool has_target = stat_of(target, t);
    if (differ_only_in_case(source, target)) {
        // On a case-blind file system the target is the source itself; on
        // Linux it may be a second file, which gets the usual checks.
        if (!has_target || (stat_of(source, s) && s.st_dev == t.st_dev && s.st_ino == t.st_ino))
            return rename_path(source, target, Overwrite::Replace);
    }
    if (!has_target) return rename_path(source, target, ow);
    if (!stat_of(source, s)) return err(Error::from_io(errno_code(errno)));
    const bool src_file = S_ISREG(s.st_mode), dst_file = S_ISREG(t.st_mode);
    if (src_file != dst_file) return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
    if (!src_file) {
        if (ow == Overwrite::Never) VL_TRY(check_no_clash(source, target));
        return transfer_tree(source, target, ow, true);
    }
    if (ow == Overwrite::Never) return err(exists_error(target));
    return rename_path(source, target, ow);
}

Result<void, Error> move_path_locked(const fs_watch::IgnoreRules* ignores, const stdfs::path& source,
                                     const stdfs::path& target, Overwrite ow) {
    struct stat s;
    if (!stat_of(source, s)) return {};
    if (same_path(source, target)) return {};
    if (!ignores) return move_path(source, target, ow);
    auto guard = ignores->lockdown_exactly({source.string(), target.string()});
    return move_path(source, target, ow);
}

Result<void, Error> copy_path(const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (same_path(source, target)) return {};
    struct stat s;
    if (!stat_of(source, s)) return err(Error::from_io(errno_code(errno)));
    if (S_ISREG(s.st_mode)) {
        struct stat t;
        if (stat_of(target, t) && S_ISDIR(t.st_mode))
            return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
        auto r = copy_file_into(source, target, ow);
        if (!r.ok() && r.error().kind() == ErrorKind::FsCopyError)
            return err(Error::from_io(r.error().text(), r.error().debug_detail()));
        return r;
    }
    if (ow == Overwrite::Never) VL_TRY(check_no_clash(source, target));
    return transfer_tree(source, target, ow, false);
}

Result<stdfs::path, Error> move_aside(const stdfs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto free = fs::path::available_path(path);
        int e = rename_noreplace(path, free);
        if (e == 0) return free;
        if (e != EEXIST) return err(Error::from_io(errno_code(e)));
    }
    return err(exists_error(path));
}

}  // namespace vellora::core::api::file_ops
