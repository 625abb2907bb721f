#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

namespace vellora::platform {

namespace {

std::error_code fs_errno(int e) { return {e, std::generic_category()}; }
std::error_code fs_last() { return fs_errno(errno); }

std::chrono::system_clock::time_point fs_time(const struct statx_timestamp& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

FsStat fs_from_statx(const struct statx& sx) {
    FsStat s;
    s.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    s.inode = sx.stx_ino;
    s.size = sx.stx_size;
    s.mode = sx.stx_mode;
    s.modified = fs_time(sx.stx_mtime);
    if (sx.stx_mask & STATX_BTIME) s.created = fs_time(sx.stx_btime);
    return s;
}

FsResult<FsStat> fs_statx(int dirfd, const char* path, int flags) {
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return err(fs_last());
    return fs_from_statx(sx);
}

class LinuxFileSystem final : public FileSystem {
public:
    FsResult<UniqueFd> open(const stdfs::path& path, int flags, mode_t mode) override {
        for (;;) {
            int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
            if (fd >= 0) return UniqueFd(fd);
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<std::size_t> read(int fd, void* buf, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd, buf, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<std::size_t> write(int fd, const void* buf, std::size_t size) override {
        for (;;) {
            ssize_t n = ::write(fd, buf, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<std::size_t> read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) override {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(fs_errno(EINVAL));
        for (;;) {
            ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<std::size_t> write_at(int fd, const void* buf, std::size_t size, std::uint64_t offset) override {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(fs_errno(EINVAL));
        for (;;) {
            ssize_t n = ::pwrite(fd, buf, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<void> truncate(int fd, std::uint64_t size) override {
        if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(fs_errno(EINVAL));
        for (;;) {
            if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<void> fsync(int fd) override {
        if (::fsync(fd) != 0) return err(fs_last());
        return {};
    }
    FsResult<void> close(UniqueFd fd) override {
        int raw = fd.release();
        if (raw < 0) return {};
        if (::close(raw) != 0 && errno != EINTR) return err(fs_last());
        return {};
    }
    FsResult<void> allocate(int fd, std::uint64_t size) override {
        if (size == 0) return {};
        int e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (e == 0) return {};
        if (e != EOPNOTSUPP && e != EINVAL) return err(fs_errno(e));
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return err(fs_last());
        return {};
    }
    FsResult<FsStat> fstat(int fd) override { return fs_statx(fd, "", AT_EMPTY_PATH); }
    FsResult<void> fchmod(int fd, mode_t mode) override {
        if (::fchmod(fd, mode) != 0) return err(fs_last());
        return {};
    }
    FsResult<FsStat> stat(const stdfs::path& path) override { return fs_statx(AT_FDCWD, path.c_str(), 0); }
    FsResult<FsStat> lstat(const stdfs::path& path) override {
        return fs_statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
    }
    FsResult<void> rename(const stdfs::path& from, const stdfs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return err(fs_last());
        return {};
    }
    FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS) return err(fs_last());
        struct stat st;
        if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::link(from.c_str(), to.c_str()) != 0) return err(fs_last());
            if (::unlink(from.c_str()) != 0) return err(fs_last());
            return {};
        }
        if (::lstat(to.c_str(), &st) == 0) return err(fs_errno(EEXIST));
        return rename(from, to);
    }
    FsResult<void> unlink(const stdfs::path& path) override {
        if (::unlink(path.c_str()) != 0) return err(fs_last());
        return {};
    }
    FsResult<void> mkdir(const stdfs::path& path, mode_t mode) override {
        if (::mkdir(path.c_str(), mode) != 0) return err(fs_last());
        return {};
    }
    FsResult<void> rmdir(const stdfs::path& path) override {
        if (::rmdir(path.c_str()) != 0) return err(fs_last());
        return {};
    }
    FsResult<void> symlink(const stdfs::path& target, const stdfs::path& link) override {
        if (::symlink(target.c_str(), link.c_str()) != 0) return err(fs_last());
        return {};
    }
    FsResult<stdfs::path> read_link(const stdfs::path& path) override {
        std::string buf(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return err(fs_last());
        buf.resize(static_cast<std::size_t>(n));
        return stdfs::path(buf);
    }
    FsResult<void> sync_dir(const stdfs::path& dir) override {
        int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return err(fs_last());
        int rc = ::fsync(fd);
        int e = errno;
        ::close(fd);
        if (rc != 0) return err(fs_errno(e));
        return {};
    }
    FsResult<void> lock(int fd, FsLock kind, bool wait) override {
        int op = (kind == FsLock::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
        for (;;) {
            if (::flock(fd, op) == 0) return {};
            if (errno != EINTR) return err(fs_last());
        }
    }
    FsResult<void> unlock(int fd) override {
        if (::flock(fd, LOCK_UN) != 0) return err(fs_last());
        return {};
    }
    FsResult<std::uint64_t> free_space(const stdfs::path& path) override {
        struct statvfs vfs;
        if (::statvfs(path.c_str(), &vfs) != 0) return err(fs_last());
        return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    FsResult<std::vector<FsDirItem>> list_dir(const stdfs::path& dir) override {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return err(fs_last());
        std::vector<FsDirItem> items;
        int fd = ::dirfd(d);
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            FsDirItem item{std::string(n), std::nullopt};
            if (auto m = fs_statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW); m.ok()) item.meta = m.value();
            items.push_back(std::move(item));
        }
        int e = errno;
        ::closedir(d);
        if (e != 0) return err(fs_errno(e));
        std::sort(items.begin(), items.end(), [](const FsDirItem& a, const FsDirItem& b) { return a.name < b.name; });
        return items;
    }
    FsResult<std::shared_ptr<const void>> map_read_only(int fd, std::size_t size) override {
        if (size == 0) return err(fs_errno(EINVAL));
        void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) return err(fs_last());
        return std::shared_ptr<const void>(addr, [size](const void* a) { ::munmap(const_cast<void*>(a), size); });
    }
    FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override {
        if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE) != 0)
            return err(fs_last());
        return {};
    }
};

}  // namespace

bool FsStat::is_dir() const { return S_ISDIR(mode); }
bool FsStat::is_regular() const { return S_ISREG(mode); }
bool FsStat::is_symlink() const { return S_ISLNK(mode); }

std::shared_ptr<FileSystem> linux_file_system() {
    static const std::shared_ptr<FileSystem> instance = std::make_shared<LinuxFileSystem>();
    return instance;
}

FsResult<void> write_all(FileSystem& fs, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = fs.write(fd, bytes.data(), bytes.size());
        if (!n.ok()) return err(n.error());
        if (n.value() == 0) return err(fs_errno(EIO));
        bytes.remove_prefix(n.value());
    }
    return {};
}

FsResult<std::size_t> read_full_at(FileSystem& fs, int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < size) {
        auto n = fs.read_at(fd, p + got, size - got, offset + got);
        if (!n.ok()) return err(n.error());
        if (n.value() == 0) break;
        got += n.value();
    }
    return got;
}

FsResult<void> write_all_at(FileSystem& fs, int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        auto n = fs.write_at(fd, bytes.data(), bytes.size(), offset);
        if (!n.ok()) return err(n.error());
        if (n.value() == 0) return err(fs_errno(EIO));
        bytes.remove_prefix(n.value());
        offset += n.value();
    }
    return {};
}

FsResult<void> create_directories(FileSystem& fs, const stdfs::path& path) {
    if (path.empty()) return {};
    if (auto st = fs.stat(path); st.ok()) {
        if (st.value().is_dir()) return {};
        return err(fs_errno(EEXIST));
    }
    stdfs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto r = create_directories(fs, parent); !r.ok()) return r;
    }
    if (auto r = fs.mkdir(path); !r.ok()) {
        // Made meanwhile by someone else: what was wanted is there.
        if (r.error() == std::errc::file_exists) {
            if (auto st = fs.stat(path); st.ok() && st.value().is_dir()) return {};
        }
        return r;
    }
    return {};
}

FsResult<std::string> read_file(FileSystem& fs, const stdfs::path& path) {
    auto fd = fs.open(path, O_RDONLY);
    if (!fd.ok()) return err(fd.error());
    auto st = fs.fstat(fd.value().get());
    if (!st.ok()) return err(st.error());
    std::string buf(static_cast<std::size_t>(st.value().size), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = fs.read(fd.value().get(), buf.data() + got, buf.size() - got);
        if (!n.ok()) return err(n.error());
        if (n.value() == 0) return err(fs_errno(EIO));
        got += n.value();
    }
    return buf;
}

bool exists_no_follow(FileSystem& fs, const stdfs::path& path) { return fs.lstat(path).ok(); }

// ---- FaultyFileSystem

FaultyFileSystem::FaultyFileSystem(std::shared_ptr<FileSystem> below) : below_(std::move(below)) {}

void FaultyFileSystem::fail_call(std::size_t n, int error) {
    std::lock_guard lock(mu_);
    fail_calls_[n] = error;
}

void FaultyFileSystem::fail_op(std::string op, std::size_t n, int error) {
    std::lock_guard lock(mu_);
    fail_ops_[{std::move(op), n}] = error;
}

void FaultyFileSystem::fail_every(std::string op, int error) {
    std::lock_guard lock(mu_);
    fail_every_[std::move(op)] = error;
}

void FaultyFileSystem::reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    op_counts_.clear();
    fail_calls_.clear();
    fail_ops_.clear();
    fail_every_.clear();
    failures_ = 0;
}

std::vector<std::string> FaultyFileSystem::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::size_t FaultyFileSystem::call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
}

std::size_t FaultyFileSystem::failures() const {
    std::lock_guard lock(mu_);
    return failures_;
}

int FaultyFileSystem::enter(const std::string& op, const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(op + " " + what);
    std::size_t nth_op = ++op_counts_[op];
    int e = 0;
    if (auto it = fail_calls_.find(calls_.size()); it != fail_calls_.end()) e = it->second;
    if (auto it = fail_ops_.find({op, nth_op}); it != fail_ops_.end()) e = it->second;
    if (auto it = fail_every_.find(op); it != fail_every_.end()) e = it->second;
    if (e != 0) ++failures_;
    return e;
}

std::string FaultyFileSystem::fd_path(int fd) const {
    std::lock_guard lock(mu_);
    auto it = open_paths_.find(fd);
    return it == open_paths_.end() ? "fd " + std::to_string(fd) : it->second;
}

void FaultyFileSystem::moved(const stdfs::path& from, const stdfs::path& to) {
    std::lock_guard lock(mu_);
    unsynced_.erase(to.string());
    if (unsynced_.erase(from.string()) > 0) unsynced_.insert(to.string());
    for (auto& [fd, p] : open_paths_)
        if (p == from.string()) p = to.string();
}

void FaultyFileSystem::crash() {
    std::set<std::string> lost;
    {
        std::lock_guard lock(mu_);
        lost.swap(unsynced_);
    }
    for (const auto& p : lost) ::truncate(p.c_str(), 0);
}

FsResult<UniqueFd> FaultyFileSystem::open(const stdfs::path& path, int flags, mode_t mode) {
    if (int e = enter("open", path.string())) return err(fs_errno(e));
    auto r = below_->open(path, flags, mode);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        open_paths_[r.value().get()] = path.string();
        if (flags & O_TRUNC) unsynced_.insert(path.string());
    }
    return r;
}

FsResult<std::size_t> FaultyFileSystem::read(int fd, void* buf, std::size_t size) {
    if (int e = enter("read", fd_path(fd))) return err(fs_errno(e));
    return below_->read(fd, buf, size);
}

FsResult<std::size_t> FaultyFileSystem::write(int fd, const void* buf, std::size_t size) {
    std::string p = fd_path(fd);
    if (int e = enter("write", p)) return err(fs_errno(e));
    auto r = below_->write(fd, buf, size);
    if (r.ok() && r.value() > 0) {
        std::lock_guard lock(mu_);
        unsynced_.insert(p);
    }
    return r;
}

FsResult<std::size_t> FaultyFileSystem::read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    if (int e = enter("read_at", fd_path(fd))) return err(fs_errno(e));
    return below_->read_at(fd, buf, size, offset);
}

FsResult<std::size_t> FaultyFileSystem::write_at(int fd, const void* buf, std::size_t size, std::uint64_t offset) {
    std::string p = fd_path(fd);
    if (int e = enter("write_at", p)) return err(fs_errno(e));
    auto r = below_->write_at(fd, buf, size, offset);
    if (r.ok() && r.value() > 0) {
        std::lock_guard lock(mu_);
        unsynced_.insert(p);
    }
    return r;
}

FsResult<void> FaultyFileSystem::truncate(int fd, std::uint64_t size) {
    std::string p = fd_path(fd);
    if (int e = enter("truncate", p)) return err(fs_errno(e));
    auto r = below_->truncate(fd, size);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        unsynced_.insert(p);
    }
    return r;
}

FsResult<void> FaultyFileSystem::fsync(int fd) {
    std::string p = fd_path(fd);
    if (int e = enter("fsync", p)) return err(fs_errno(e));
    auto r = below_->fsync(fd);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        unsynced_.erase(p);
    }
    return r;
}

FsResult<void> FaultyFileSystem::close(UniqueFd fd) {
    int raw = fd.get();
    std::string p = fd_path(raw);
    {
        std::lock_guard lock(mu_);
        open_paths_.erase(raw);
    }
    // The descriptor goes either way, as close(2) releases it even when it fails.
    if (int e = enter("close", p)) {
        (void)below_->close(std::move(fd));
        return err(fs_errno(e));
    }
    return below_->close(std::move(fd));
}

FsResult<void> FaultyFileSystem::allocate(int fd, std::uint64_t size) {
    std::string p = fd_path(fd);
    if (int e = enter("allocate", p)) return err(fs_errno(e));
    return below_->allocate(fd, size);
}

FsResult<FsStat> FaultyFileSystem::fstat(int fd) {
    if (int e = enter("fstat", fd_path(fd))) return err(fs_errno(e));
    return below_->fstat(fd);
}

FsResult<void> FaultyFileSystem::fchmod(int fd, mode_t mode) {
    if (int e = enter("fchmod", fd_path(fd))) return err(fs_errno(e));
    return below_->fchmod(fd, mode);
}

FsResult<FsStat> FaultyFileSystem::stat(const stdfs::path& path) {
    if (int e = enter("stat", path.string())) return err(fs_errno(e));
    return below_->stat(path);
}

FsResult<FsStat> FaultyFileSystem::lstat(const stdfs::path& path) {
    if (int e = enter("lstat", path.string())) return err(fs_errno(e));
    return below_->lstat(path);
}

FsResult<void> FaultyFileSystem::rename(const stdfs::path& from, const stdfs::path& to) {
    if (int e = enter("rename", from.string() + " -> " + to.string())) return err(fs_errno(e));
    auto r = below_->rename(from, to);
    if (r.ok()) moved(from, to);
    return r;
}

FsResult<void> FaultyFileSystem::rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
    if (int e = enter("rename_noreplace", from.string() + " -> " + to.string())) return err(fs_errno(e));
    auto r = below_->rename_noreplace(from, to);
    if (r.ok()) moved(from, to);
    return r;
}

FsResult<void> FaultyFileSystem::unlink(const stdfs::path& path) {
    if (int e = enter("unlink", path.string())) return err(fs_errno(e));
    auto r = below_->unlink(path);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        unsynced_.erase(path.string());
    }
    return r;
}

FsResult<void> FaultyFileSystem::mkdir(const stdfs::path& path, mode_t mode) {
    if (int e = enter("mkdir", path.string())) return err(fs_errno(e));
    return below_->mkdir(path, mode);
}

FsResult<void> FaultyFileSystem::rmdir(const stdfs::path& path) {
    if (int e = enter("rmdir", path.string())) return err(fs_errno(e));
    return below_->rmdir(path);
}

FsResult<void> FaultyFileSystem::symlink(const stdfs::path& target, const stdfs::path& link) {
    if (int e = enter("symlink", link.string())) return err(fs_errno(e));
    return below_->symlink(target, link);
}

FsResult<stdfs::path> FaultyFileSystem::read_link(const stdfs::path& path) {
    if (int e = enter("read_link", path.string())) return err(fs_errno(e));
    return below_->read_link(path);
}

FsResult<void> FaultyFileSystem::sync_dir(const stdfs::path& dir) {
    if (int e = enter("sync_dir", dir.string())) return err(fs_errno(e));
    return below_->sync_dir(dir);
}

FsResult<void> FaultyFileSystem::lock(int fd, FsLock kind, bool wait) {
    if (int e = enter("lock", fd_path(fd))) return err(fs_errno(e));
    return below_->lock(fd, kind, wait);
}

FsResult<void> FaultyFileSystem::unlock(int fd) {
    if (int e = enter("unlock", fd_path(fd))) return err(fs_errno(e));
    return below_->unlock(fd);
}

FsResult<std::uint64_t> FaultyFileSystem::free_space(const stdfs::path& path) {
    if (int e = enter("free_space", path.string())) return err(fs_errno(e));
    return below_->free_space(path);
}

FsResult<std::vector<FsDirItem>> FaultyFileSystem::list_dir(const stdfs::path& dir) {
    if (int e = enter("list_dir", dir.string())) return err(fs_errno(e));
    return below_->list_dir(dir);
}

// A read-only mapping writes nothing, so a power cut has nothing of it to forget.
FsResult<std::shared_ptr<const void>> FaultyFileSystem::map_read_only(int fd, std::size_t size) {
    if (int e = enter("map_read_only", fd_path(fd))) return err(fs_errno(e));
    return below_->map_read_only(fd, size);
}

// Only a hint: the bytes stay unsynced until an fsync covers them.
FsResult<void> FaultyFileSystem::start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
    if (int e = enter("start_writeback", fd_path(fd))) return err(fs_errno(e));
    return below_->start_writeback(fd, offset, size);
}

}  // namespace vellora::platform
