/*
 * Puts Linux file calls behind one interface, adds helpers that work on any implementation of it,
 * and provides a second implementation that wraps another to plan errors and imitate a power cut.
 * In the wrapper, operations log themselves through enter(), which may decide on a planned error,
 * and then go to the layer below. Changes that succeed are noted in unsynced_ (files whose bytes
 * would be lost) and journal_ (names that would be undone). A sync removes those notes, and
 * crash() applies what is left. The mutex mu_ guards these records.
 */
#include "platform/file_system.h"
#include "platform/file_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace vellora::platform {

namespace {

std::error_code fs_errno(int e) { return {e, std::generic_category()}; }
// Must run right after the failed call, before anything else can change errno.
std::error_code fs_last() { return fs_errno(errno); }

std::chrono::system_clock::time_point fs_time(const struct statx_timestamp& t) {
    return file_time(t.tv_sec, t.tv_nsec);
}

// The result mask decides the optional fields, since a file system may not supply them all. Block
// counts come in units of 512 bytes whatever the file system's own block size, so 8 blocks are
// 4096 bytes.
FsStat fs_from_statx(const struct statx& sx) {
    FsStat s;
    // Major and minor number share one 64-bit value, so device 8:1 becomes 0x800000001 and two
    // devices never compare equal by accident.
    s.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    s.inode = sx.stx_ino;
    s.size = sx.stx_size;
    // A file system that counts no blocks takes the length.
    s.allocated = (sx.stx_mask & STATX_BLOCKS) ? sx.stx_blocks * 512 : sx.stx_size;
    s.mode = sx.stx_mode;
    s.modified = fs_time(sx.stx_mtime);
    if (sx.stx_mask & STATX_BTIME) s.created = fs_time(sx.stx_btime);
    s.accessed = fs_time(sx.stx_atime);
    s.changed = fs_time(sx.stx_ctime);
    return s;
}

// Serves stat, lstat, fstat and list_dir by its arguments alone: AT_FDCWD with a path,
// AT_SYMLINK_NOFOLLOW to look at a link itself, an empty path with AT_EMPTY_PATH for the
// descriptor, or a folder's descriptor with a name inside it.
FsResult<FsStat> fs_statx(int dirfd, const char* path, int flags) {
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return err(fs_last());
    return fs_from_statx(sx);
}

class LinuxFileSystem final : public FileSystem {
public:
    FsResult<UniqueFd> open(const stdfs::path& path, int flags, mode_t mode) override {
        for (;;) {
            // O_CLOEXEC is added whatever the caller passes, so a program started later does not
            // inherit the descriptor.
            int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
            if (fd >= 0) return UniqueFd(fd);
            if (errno != EINTR) return err(fs_last());
        }
    }
    // May return fewer bytes than asked for, and 0 at the end of the file. A signal that arrives
    // before any byte was read only leads to another try.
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
        // off_t is signed, so a larger offset would turn negative in the cast. The same test
        // guards write_at, truncate and next_extent.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(fs_errno(EINVAL));
        for (;;) {
            // pread leaves the descriptor's file position alone, so positioned reads do not
            // disturb read() on the same descriptor.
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
    // Finds the next hole or data at or after `from`. The end of the file counts as a hole, while
    // looking for data with none left fails with ENXIO, which for_each_run relies on. Unlike
    // read_at, this moves the file position of the descriptor.
    FsResult<std::uint64_t> next_extent(int fd, std::uint64_t from, bool hole) override {
        if (from > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(fs_errno(EINVAL));
        const off_t at = ::lseek(fd, static_cast<off_t>(from), hole ? SEEK_HOLE : SEEK_DATA);
        if (at < 0) return err(fs_last());
        return static_cast<std::uint64_t>(at);
    }
    FsResult<void> fsync(int fd) override {
        if (::fsync(fd) != 0) return err(fs_last());
        return {};
    }
    FsResult<void> close(UniqueFd fd) override {
        // Ownership is given up before the call, so the destructor of `fd` cannot close the same
        // number again.
        int raw = fd.release();
        if (raw < 0) return {};
        // On Linux the descriptor is gone even after EINTR. Calling close again could hit a file
        // that another thread has just opened under the same number, so EINTR counts as done.
        if (::close(raw) != 0 && errno != EINTR) return err(fs_last());
        return {};
    }
    FsResult<void> allocate(int fd, std::uint64_t size) override {
        // posix_fallocate rejects a length of 0 with EINVAL, which the fallback below would
        // misread as missing support.
        if (size == 0) return {};
        // This call returns its error instead of setting errno, hence the test on `e`.
        int e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (e == 0) return {};
        if (e != EOPNOTSUPP && e != EINVAL) return err(fs_errno(e));
        // Where blocks cannot be reserved, only the length is set, so a later write may still run
        // out of space.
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
        // EINVAL comes from a file system without the no-replace flag and ENOSYS from a kernel
        // without the call. Other errors, EEXIST among them, are the real answer.
        if (errno != EINVAL && errno != ENOSYS) return err(fs_last());
        struct stat st;
        if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // link refuses an existing target in the same step that creates the name, so a regular
            // file keeps the no-replace promise here. Until the unlink, the file has both names.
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
        // readlink writes no terminator and returns the length, so the buffer starts at full size
        // and is cut to what was written.
        std::string buf(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return err(fs_last());
        buf.resize(static_cast<std::size_t>(n));
        return stdfs::path(buf);
    }
    FsResult<void> sync_dir(const stdfs::path& dir) override {
        // An empty path stands for the current folder, which is what parent_path gives for a bare
        // name such as "a".
        int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return err(fs_last());
        int rc = ::fsync(fd);
        // Saved before close, which may set errno itself.
        int e = errno;
        ::close(fd);
        if (rc != 0) return err(fs_errno(e));
        return {};
    }
    FsResult<void> lock(int fd, FsLock kind, bool wait) override {
        // Without `wait`, a lock held through another open file fails at once with EWOULDBLOCK
        // instead of blocking.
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
        // f_bavail leaves out blocks reserved for the superuser, and it counts in units of
        // f_frsize. The cast makes the multiplication 64 bits wide.
        return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    FsResult<std::vector<FsDirItem>> list_dir(const stdfs::path& dir) override {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return err(fs_last());
        std::vector<FsDirItem> items;
        // Items are looked up relative to the open folder, so renaming the folder during the
        // listing does not send the lookups elsewhere.
        int fd = ::dirfd(d);
        int e = 0;
        while (true) {
            // Only readdir's own errno tells its end from its failure: an item
            // gone before its stat leaves one behind that is not the listing's.
            errno = 0;
            dirent* ent = ::readdir(d);
            if (!ent) {
                e = errno;
                break;
            }
            std::string_view n = ent->d_name;
            if (n == "." || n == "..") continue;
            FsDirItem item{std::string(n), std::nullopt};
            // An item that vanished or cannot be read stays in the list with an empty meta, so one
            // bad entry does not fail the whole listing.
            if (auto m = fs_statx(fd, ent->d_name, AT_SYMLINK_NOFOLLOW); m.ok()) item.meta = m.value();
            items.push_back(std::move(item));
        }
        ::closedir(d);
        if (e != 0) return err(fs_errno(e));
        // readdir gives no useful order; sorting by name makes the result repeatable.
        std::sort(items.begin(), items.end(), [](const FsDirItem& a, const FsDirItem& b) { return a.name < b.name; });
        return items;
    }
    FsResult<void> rename_exchange(const stdfs::path& a, const stdfs::path& b) override {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return err(fs_last());
        return {};
    }

    FsResult<void> set_modified_time(const stdfs::path& path, std::chrono::system_clock::time_point when) override {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2];
        times[0].tv_sec = 0;
        // UTIME_OMIT leaves the access time as it is.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
        times[1].tv_nsec = static_cast<long>(ns % 1000000000);
        // Division rounds toward zero, but tv_nsec must lie in 0 to 999,999,999. For 1.5 seconds
        // before 1970 it gives -1 s and -500,000,000 ns, which becomes -2 s and +500,000,000 ns.
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1000000000;
            times[1].tv_sec -= 1;
        }
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return err(fs_last());
        return {};
    }

    FsResult<stdfs::path> real_path(const stdfs::path& path) override {
        // With a null buffer realpath allocates the result itself, so it has to be freed after the
        // copy.
        char* r = ::realpath(path.c_str(), nullptr);
        if (!r) return err(fs_last());
        stdfs::path out(r);
        std::free(r);
        return out;
    }

    FsResult<std::shared_ptr<const void>> map_read_only(int fd, std::size_t size) override {
        if (size == 0) return err(fs_errno(EINVAL));
        void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) return err(fs_last());
        // The mapping does not need the descriptor any more, so `fd` may be closed while the
        // pointer lives. The deleter captures the size because munmap needs the length again.
        return std::shared_ptr<const void>(addr, [size](const void* a) { ::munmap(const_cast<void*>(a), size); });
    }
    FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override {
        // Starts writing dirty pages without waiting for them, and writes no metadata. It spreads
        // out the work of a later fsync but does not replace it.
        if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE) != 0)
            return err(fs_last());
        return {};
    }
};

}  // namespace

bool FsStat::is_dir() const { return S_ISDIR(mode); }
bool FsStat::is_regular() const { return S_ISREG(mode); }
bool FsStat::is_symlink() const { return S_ISLNK(mode); }

// Callers share one instance, built on the first call. It has no data members, so threads need no
// lock around it.
std::shared_ptr<FileSystem> linux_file_system() {
    static const std::shared_ptr<FileSystem> instance = std::make_shared<LinuxFileSystem>();
    return instance;
}

// Repeats write until all bytes are taken, since a single call may accept only a part. The bytes
// go to the descriptor's current position, and after an error some of them may already be written.
FsResult<void> write_all(FileSystem& fs, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = fs.write(fd, bytes.data(), bytes.size());
        if (!n.ok()) return err(n.error());
        // A write that takes nothing would make this loop run forever, so it counts as an I/O
        // error.
        if (n.value() == 0) return err(fs_errno(EIO));
        bytes.remove_prefix(n.value());
    }
    return {};
}

// Fills the buffer through short reads. A result smaller than `size` is no error: it means the
// file ended there.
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

// As write_all, but each round also advances the offset, and the file position of the descriptor
// is not used.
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

// Walks the file from 0 to `size` as alternating holes and data, stopping at the first error from
// `run`. With 12288 bytes and data only from 4096 to 8192 it reports a hole 0-4096, data 4096-8192
// and a hole 8192-12288. A size of 0 calls `run` not at all.
FsResult<void> for_each_run(FileSystem& fs, int fd, std::uint64_t size,
                            const std::function<FsResult<void>(std::uint64_t from, std::uint64_t to, bool hole)>& run) {
    std::uint64_t at = 0;
    while (at < size) {
        auto data = fs.next_extent(fd, at, false);
        // ENXIO: nothing but a hole from here; another failure: holes unknown.
        if (!data.ok()) return run(at, size, data.error() == std::errc::no_such_device_or_address);
        const std::uint64_t from = std::min(data.value(), size);
        if (from > at) {
            if (auto r = run(at, from, true); !r.ok()) return r;
        }
        if (from == size) break;
        auto hole = fs.next_extent(fd, from, true);
        // When the end of the data cannot be found, or would not move forward, the rest counts as
        // data. That costs extra reading but skips no bytes, and `at` grows in each round.
        const std::uint64_t to = hole.ok() && hole.value() > from ? std::min(hole.value(), size) : size;
        if (auto r = run(from, to, false); !r.ok()) return r;
        at = to;
    }
    return {};
}

// Works from the outermost missing folder inwards by recursion. A trailing slash is harmless: for
// "/a/b/" the parent is "/a/b", which gets made first, and the second mkdir then finds the folder
// there.
FsResult<void> create_directories(FileSystem& fs, const stdfs::path& path) {
    if (path.empty()) return {};
    if (auto st = fs.stat(path); st.ok()) {
        if (st.value().is_dir()) return {};
        // The path exists but is not a folder, which no mkdir could change.
        return err(fs_errno(EEXIST));
    }
    stdfs::path parent = path.parent_path();
    // The root is its own parent and a bare name has an empty one; both end the recursion.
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
    // The new name is synced in its parent, so a power cut keeps the folder.
    if (!parent.empty() && parent != path) return fs.sync_dir(parent);
    return {};
}

namespace {

// Makes `path` and its missing parents, noting each parent that gained a name.
FsResult<void> make_unsynced(FileSystem& fs, const stdfs::path& path, std::vector<stdfs::path>& to_sync) {
    if (path.empty()) return {};
    if (auto st = fs.stat(path); st.ok()) {
        if (st.value().is_dir()) return {};
        return err(fs_errno(EEXIST));
    }
    stdfs::path parent = path.parent_path();
    const bool has_parent = !parent.empty() && parent != path;
    if (has_parent) {
        if (auto r = make_unsynced(fs, parent, to_sync); !r.ok()) return r;
    }
    if (auto r = fs.mkdir(path); !r.ok()) {
        // Made meanwhile by someone else: what was wanted is there.
        if (r.error() == std::errc::file_exists) {
            if (auto st = fs.stat(path); st.ok() && st.value().is_dir()) return {};
        }
        return r;
    }
    // Each parent is noted once. Making "/a/b" and "/a/c" under an existing "/" notes "/" and
    // "/a", so two syncs cover three new folders.
    if (has_parent && std::find(to_sync.begin(), to_sync.end(), parent) == to_sync.end())
        to_sync.push_back(std::move(parent));
    return {};
}

}  // namespace

// Makes many folders and syncs afterwards, sparing the sync per folder that the single-path
// version does.
FsResult<void> create_directories(FileSystem& fs, const std::vector<stdfs::path>& paths) {
    std::vector<stdfs::path> to_sync;
    FsResult<void> made = {};
    for (const auto& p : paths) {
        made = make_unsynced(fs, p, to_sync);
        if (!made.ok()) break;
    }
    // Each new name is synced in its parent, so a power cut keeps the folders.
    FsResult<void> synced = {};
    // Runs even when making a folder failed, so the folders already made are kept. One failed sync
    // does not stop the others; the first such error is remembered.
    for (const auto& dir : to_sync) {
        if (auto r = fs.sync_dir(dir); !r.ok() && synced.ok()) synced = r;
    }
    // An error from making a folder wins over one from syncing.
    return made.ok() ? synced : made;
}

// Reads as many bytes as fstat reported. What is appended meanwhile is left out, and a file that
// turns out shorter gives EIO instead of a short string. A file that reports length 0 gives an
// empty string.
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

// A symbolic link counts as existing even when its target does not. A failed lookup of another
// sort, such as a folder that may not be searched, also reads as false.
bool exists_no_follow(FileSystem& fs, const stdfs::path& path) { return fs.lstat(path).ok(); }

// ---- FaultyFileSystem

FaultyFileSystem::FaultyFileSystem(std::shared_ptr<FileSystem> below) : below_(std::move(below)) {}

// Call numbers start at 1 and run over all operations since construction or the last reset().
void FaultyFileSystem::fail_call(std::size_t n, int error) {
    std::lock_guard lock(mu_);
    fail_calls_[n] = error;
}

// Counts calls of one operation only, also from 1: fail_op("write", 2, ENOSPC) fails the second
// write however many reads lie between.
void FaultyFileSystem::fail_op(std::string op, std::size_t n, int error) {
    std::lock_guard lock(mu_);
    fail_ops_[{std::move(op), n}] = error;
}

void FaultyFileSystem::fail_every(std::string op, int error) {
    std::lock_guard lock(mu_);
    fail_every_[std::move(op)] = error;
}

// The path must equal the text that enter() logs. For a rename that is both names, as in "/a ->
// /b".
void FaultyFileSystem::fail_path(std::string op, std::string path, int error) {
    std::lock_guard lock(mu_);
    fail_paths_[op + " " + path] = error;
}

// Clears the log, the counters and the planned errors. Open descriptors, unsynced files and the
// journal stay, so a later crash() still undoes changes made before the reset.
void FaultyFileSystem::reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    op_counts_.clear();
    fail_calls_.clear();
    fail_ops_.clear();
    fail_every_.clear();
    fail_paths_.clear();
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

// Logs the call and returns the error planned for it, or 0 to let it run. Failed calls are logged
// and counted as well, so call numbers stay the same whether or not an earlier error was planned.
int FaultyFileSystem::enter(const std::string& op, const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(op + " " + what);
    // Creates the counter at 0 on first use, so the first call is number 1.
    std::size_t nth_op = ++op_counts_[op];
    int e = 0;
    // Later rules overwrite earlier ones: call number, then operation number, then every call of
    // the operation, then the path. A matching rule with error 0 therefore lifts an earlier one.
    if (auto it = fail_calls_.find(calls_.size()); it != fail_calls_.end()) e = it->second;
    if (auto it = fail_ops_.find({op, nth_op}); it != fail_ops_.end()) e = it->second;
    if (auto it = fail_every_.find(op); it != fail_every_.end()) e = it->second;
    // The line just logged is the key, which is why fail_path joins its two parts with the same
    // single space.
    if (auto it = fail_paths_.find(calls_.back()); it != fail_paths_.end()) e = it->second;
    if (e != 0) ++failures_;
    return e;
}

// Gives the path under which a descriptor was opened, adjusted by later renames. A descriptor not
// opened through this object reads as "fd 7". It takes mu_ itself, so callers ask before they
// lock.
std::string FaultyFileSystem::fd_path(int fd) const {
    std::lock_guard lock(mu_);
    auto it = open_paths_.find(fd);
    return it == open_paths_.end() ? "fd " + std::to_string(fd) : it->second;
}

namespace {

// `p` with the leading `from` replaced by `to`, when `p` is `from` or lies below it.
std::optional<std::string> rebased(const std::string& p, const std::string& from, const std::string& to) {
    if (p == from) return to;
    // The slash test keeps neighbours apart: with `from` "/a/b", "/a/b/c" is moved but "/a/bc" is
    // not.
    if (p.size() > from.size() && p.compare(0, from.size(), from) == 0 && p[from.size()] == '/') {
        return to + p.substr(from.size());
    }
    return std::nullopt;
}

// A path as the journal keeps it: no ".", "..", doubled or trailing slash.
std::string journal_name(const stdfs::path& p) {
    // "a/./b/../c/" becomes "a/c". Normalising can leave a trailing slash, which goes too, except
    // for the root.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string journal_folder(const std::string& name) { return stdfs::path(name).parent_path().string(); }

}  // namespace

void FaultyFileSystem::moved(const stdfs::path& from, const stdfs::path& to) {
    std::lock_guard lock(mu_);
    // A renamed folder takes its unsynced files along; what stood at `to` is gone.
    std::set<std::string> kept;
    for (const auto& p : unsynced_) {
        // Rebasing onto the same name changes nothing and only tests whether `p` is `to` or lies
        // below it.
        if (rebased(p, to.string(), to.string())) continue;
        kept.insert(rebased(p, from.string(), to.string()).value_or(p));
    }
    unsynced_.swap(kept);
    // Descriptors follow the file they have open, so a write after the rename marks the new name
    // as unsynced.
    for (auto& [fd, p] : open_paths_) p = rebased(p, from.string(), to.string()).value_or(p);
}

void FaultyFileSystem::journal_created(const stdfs::path& path) {
    std::lock_guard lock(mu_);
    journal_.push_back({FsNameChange::Kind::Created, journal_name(path), {}, {}, {}});
}

// What a rename to `to` replaces (nothing when `to` is `from` itself).
FaultyFileSystem::FsSaved FaultyFileSystem::replaced_by_move(const stdfs::path& from, const stdfs::path& to) {
    auto a = below_->lstat(from);
    auto b = below_->lstat(to);
    // When both names are the same inode, rename(2) leaves them as they are, so nothing is lost
    // that would need saving.
    if (!b.ok() || (a.ok() && a.value().device == b.value().device && a.value().inode == b.value().inode)) return {};
    return save(to);
}

void FaultyFileSystem::journal_moved(const stdfs::path& from, const stdfs::path& to, FsSaved replaced) {
    std::lock_guard lock(mu_);
    const std::string f = journal_name(from), t = journal_name(to);
    FsNameChange c{FsNameChange::Kind::Moved, t, f, {}, std::move(replaced)};
    // Has to come before the rebase below. Otherwise older changes to the replaced item and those
    // to the moved one would end up under the same name.
    if (c.saved.kind != FsSaved::Kind::None) c.hidden = hide_journal(t);
    rebase_journal(journal_.size(), f, t);
    c.other_pending = true;
    // Added after the rebase, so this change's own names stay as the rename left them.
    journal_.push_back(std::move(c));
}

void FaultyFileSystem::crash() {
    std::set<std::string> lost;
    std::vector<FsNameChange> changes;
    {
        std::lock_guard lock(mu_);
        lost.swap(unsynced_);
        changes.swap(journal_);
    }
    // Must run before the undo, because unsynced_ holds the names as they are now. The files stay,
    // but empty.
    for (const auto& p : lost) ::truncate(p.c_str(), 0);
    // Newest first, so each change is undone over the names it left.
    std::lock_guard lock(mu_);
    journal_.swap(changes);
    // Example: "/d/new" is created and renamed over an old, synced "/d/f". Undoing the move puts
    // the file back at "/d/new" and restores "/d/f" from its saved bytes; the creation, again
    // filed under "/d/new", then removes that. The old "/d/f" is what remains.
    for (std::size_t i = journal_.size(); i-- > 0;) undo(journal_[i], i);
    journal_.clear();
}

// The bytes a power cut would leave of what stands at `path` (a file with
// unsynced bytes leaves none).
FaultyFileSystem::FsSaved FaultyFileSystem::save(const stdfs::path& path) {
    // Starts as kind None, which is returned when nothing stands at the path and which restore()
    // ignores.
    FsSaved saved;
    auto st = below_->lstat(path);
    if (!st.ok()) return saved;
    // Keeps the permission bits and drops the file type, which `kind` holds.
    saved.mode = st.value().mode & 07777;
    if (st.value().is_dir()) {
        // The contents are not saved: rmdir and a rename over a folder succeed only when that
        // folder is empty.
        saved.kind = FsSaved::Kind::Dir;
    } else if (st.value().is_symlink()) {
        auto target = below_->read_link(path);
        if (!target.ok()) return {};
        saved.kind = FsSaved::Kind::Link;
        saved.bytes = target.value().string();
    } else {
        saved.kind = FsSaved::Kind::File;
        bool unsynced;
        {
            // Held just for the lookup, so the file is read without the lock.
            std::lock_guard lock(mu_);
            unsynced = unsynced_.count(path.string()) > 0;
        }
        if (!unsynced) {
            auto bytes = read_file(*below_, path);
            if (bytes.ok()) saved.bytes = std::move(bytes).value();
        }
    }
    return saved;
}

// Puts a saved item back through the layer below, so nothing is logged, counted or journaled.
// Errors are dropped, as undoing goes as far as it can.
void FaultyFileSystem::restore(const std::string& path, const FsSaved& saved) {
    switch (saved.kind) {
        case FsSaved::Kind::None:
            break;
        case FsSaved::Kind::Dir:
            (void)below_->mkdir(path, saved.mode);
            break;
        case FsSaved::Kind::Link:
            (void)below_->symlink(saved.bytes, path);
            break;
        case FsSaved::Kind::File:
            if (auto fd = below_->open(path, O_WRONLY | O_CREAT | O_TRUNC, saved.mode); fd.ok()) {
                (void)write_all(*below_, fd.value().get(), saved.bytes);
                (void)below_->close(std::move(fd).value());
            }
            break;
    }
}

void FaultyFileSystem::rebase_journal(std::size_t end, const std::string& from, const std::string& to) {
    // A name a change left empty (what was removed, where a rename came
    // from) moves only with a folder above it: whatever later stands there
    // is another item.
    auto move = [&](std::string& name, bool vacated) {
        if (name.empty() || (vacated && name == from)) return;
        name = rebased(name, from, to).value_or(name);
    };
    // `end` limits the walk to changes older than the one being undone. While recording, the whole
    // journal is older.
    for (std::size_t i = 0; i < end && i < journal_.size(); ++i) {
        auto& c = journal_[i];
        move(c.path, c.kind == FsNameChange::Kind::Removed);
        move(c.other, c.kind == FsNameChange::Kind::Moved);
    }
}

// The item at `path` goes away: the older changes that name it move to a
// name of their own, so they are not taken for those of a later item there.
std::string FaultyFileSystem::hide_journal(const std::string& path) {
    // The counter makes each hidden name different, and the leading control character keeps it
    // apart from ordinary paths. undo() later turns the name back into the real one.
    std::string hidden = "\x01gone/" + std::to_string(++hidden_count_);
    rebase_journal(journal_.size(), path, hidden);
    return hidden;
}

// Forgets changes that a sync of `dir` makes lasting. What counts is the folder holding a name:
// syncing "/d" commits "/d/f" but not "/d/s/g".
void FaultyFileSystem::dir_synced(const std::string& dir) {
    std::lock_guard lock(mu_);
    for (auto& c : journal_) {
        if (journal_folder(c.path) == dir) c.path_pending = false;
        if (!c.other.empty() && journal_folder(c.other) == dir) c.other_pending = false;
    }
    // A rename or swap is one change: a sync of either folder commits it.
    std::erase_if(journal_, [](const FsNameChange& c) { return !c.path_pending || (!c.other.empty() && !c.other_pending); });
}

// Called with the lock held; works on the disk below, which counts nothing.
void FaultyFileSystem::undo(const FsNameChange& c, std::size_t earlier) {
    switch (c.kind) {
        case FsNameChange::Kind::Created:
            (void)remove_tree(*below_, c.path);
            break;
        case FsNameChange::Kind::Moved:
            (void)below_->rename(c.path, c.other);
            // Older changes followed the item to its new name when the move was recorded, so they
            // have to go back before they are undone in turn.
            rebase_journal(earlier, c.path, c.other);
            if (!c.hidden.empty()) {
                // Only after the rename back is the name free for the item that was replaced.
                restore(c.path, c.saved);
                rebase_journal(earlier, c.hidden, c.path);
            }
            break;
        case FsNameChange::Kind::Removed:
            restore(c.path, c.saved);
            rebase_journal(earlier, c.hidden, c.path);
            break;
        case FsNameChange::Kind::Exchanged: {
            (void)below_->rename_exchange(c.path, c.other);
            // A third name is needed for a swap. Moving one name straight onto the other would
            // merge both sets of changes, and they could not be told apart again.
            const std::string swap = "\x01swap";
            rebase_journal(earlier, c.path, swap);
            rebase_journal(earlier, c.other, c.path);
            rebase_journal(earlier, swap, c.other);
            break;
        }
    }
}

FsResult<UniqueFd> FaultyFileSystem::open(const stdfs::path& path, int flags, mode_t mode) {
    if (int e = enter("open", path.string())) return err(fs_errno(e));
    // Asked before opening, since afterwards the file exists in any case. Only a name that was
    // really added may be removed by crash().
    const bool made = (flags & O_CREAT) && !below_->lstat(path).ok();
    auto r = below_->open(path, flags, mode);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        open_paths_[r.value().get()] = path.string();
        // Truncating already threw the old bytes away, so the file counts as unsynced even if
        // nothing is written.
        if (flags & O_TRUNC) unsynced_.insert(path.string());
        // Pushed directly because mu_ is already held here and journal_created locks it itself.
        if (made) journal_.push_back({FsNameChange::Kind::Created, journal_name(path), {}, {}, {}});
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
    // A write that took no bytes changes nothing a power cut could lose.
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
        // A changed length counts like changed bytes: crash() leaves the whole file empty until an
        // fsync.
        unsynced_.insert(p);
    }
    return r;
}

FsResult<std::uint64_t> FaultyFileSystem::next_extent(int fd, std::uint64_t from, bool hole) {
    if (int e = enter("next_extent", fd_path(fd))) return err(fs_errno(e));
    return below_->next_extent(fd, from, hole);
}

FsResult<void> FaultyFileSystem::fsync(int fd) {
    std::string p = fd_path(fd);
    if (int e = enter("fsync", p)) return err(fs_errno(e));
    // No real flush happens. The fstat only makes a bad descriptor fail, and the sync takes effect
    // in the records below.
    auto checked = below_->fstat(fd);
    if (!checked.ok()) return err(checked.error());
    {
        std::lock_guard lock(mu_);
        unsynced_.erase(p);
    }
    // Outside the block above because dir_synced locks mu_ again. For a regular file no journaled
    // name lies below the path, so nothing is dropped.
    dir_synced(journal_name(p));  // a folder's own descriptor synced
    return {};
}

FsResult<void> FaultyFileSystem::close(UniqueFd fd) {
    int raw = fd.get();
    // Looked up before the entry is erased, so the log and fail_path still see the path.
    std::string p = fd_path(raw);
    {
        std::lock_guard lock(mu_);
        // Erased before the real close: once the number is free, another thread's open may get it,
        // and erasing later would remove that new entry.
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
    // Has to look before the rename, which destroys what stood at the target.
    FsSaved replaced = replaced_by_move(from, to);
    auto r = below_->rename(from, to);
    if (r.ok()) {
        moved(from, to);
        journal_moved(from, to, std::move(replaced));
    }
    return r;
}

FsResult<void> FaultyFileSystem::rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
    if (int e = enter("rename_noreplace", from.string() + " -> " + to.string())) return err(fs_errno(e));
    // Stays empty, because success means that nothing stood at the target.
    FsSaved replaced;
    auto r = below_->rename_noreplace(from, to);
    if (r.ok()) {
        moved(from, to);
        journal_moved(from, to, std::move(replaced));
    }
    return r;
}

FsResult<void> FaultyFileSystem::unlink(const stdfs::path& path) {
    if (int e = enter("unlink", path.string())) return err(fs_errno(e));
    // Taken while the file is still there. If the unlink fails, the copy is dropped unused.
    FsSaved saved = save(path);
    auto r = below_->unlink(path);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        unsynced_.erase(path.string());
        const std::string name = journal_name(path);
        // Older changes to this file move to a hidden name first, so a file created later under
        // the same name is not mixed up with them. The removal itself is then added under the real
        // name.
        std::string hidden = hide_journal(name);
        journal_.push_back({FsNameChange::Kind::Removed, name, {}, std::move(hidden), std::move(saved)});
    }
    return r;
}

FsResult<void> FaultyFileSystem::mkdir(const stdfs::path& path, mode_t mode) {
    if (int e = enter("mkdir", path.string())) return err(fs_errno(e));
    auto r = below_->mkdir(path, mode);
    if (r.ok()) journal_created(path);
    return r;
}

FsResult<void> FaultyFileSystem::rmdir(const stdfs::path& path) {
    if (int e = enter("rmdir", path.string())) return err(fs_errno(e));
    FsSaved saved = save(path);
    auto r = below_->rmdir(path);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        const std::string name = journal_name(path);
        std::string hidden = hide_journal(name);
        journal_.push_back({FsNameChange::Kind::Removed, name, {}, std::move(hidden), std::move(saved)});
    }
    return r;
}

FsResult<void> FaultyFileSystem::symlink(const stdfs::path& target, const stdfs::path& link) {
    // The log names the link, not its target, so fail_path works on the link's path.
    if (int e = enter("symlink", link.string())) return err(fs_errno(e));
    auto r = below_->symlink(target, link);
    if (r.ok()) journal_created(link);
    return r;
}

FsResult<stdfs::path> FaultyFileSystem::read_link(const stdfs::path& path) {
    if (int e = enter("read_link", path.string())) return err(fs_errno(e));
    return below_->read_link(path);
}

FsResult<void> FaultyFileSystem::sync_dir(const stdfs::path& dir) {
    if (int e = enter("sync_dir", dir.string())) return err(fs_errno(e));
    // Like fsync, this flushes nothing for real. It checks that the folder exists and then marks
    // the names in it as lasting.
    auto checked = below_->stat(dir);
    if (!checked.ok()) return err(checked.error());
    if (!checked->is_dir()) return err(fs_errno(ENOTDIR));
    dir_synced(journal_name(dir));
    return {};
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

FsResult<void> FaultyFileSystem::rename_exchange(const stdfs::path& a, const stdfs::path& b) {
    if (int e = enter("rename_exchange", a.string() + " <-> " + b.string())) return err(fs_errno(e));
    auto r = below_->rename_exchange(a, b);
    if (r.ok()) {
        std::lock_guard lock(mu_);
        // Each path is tested against both sides once, so one moved from `a` to `b` is not moved
        // back. With "/a" and "/b" swapped, "/a/x" becomes "/b/x".
        const auto swap = [&](const std::string& p) {
            if (auto x = rebased(p, a.string(), b.string())) return *x;
            return rebased(p, b.string(), a.string()).value_or(p);
        };
        std::set<std::string> swapped;
        for (const auto& p : unsynced_) swapped.insert(swap(p));
        unsynced_.swap(swapped);
        for (auto& [fd, p] : open_paths_) p = swap(p);
        const std::string x = journal_name(a), y = journal_name(b), mid = "\x01swap";
        // Three steps through a placeholder give older changes the names their items have after
        // the swap; undo() makes the same kind of round trip for the way back.
        rebase_journal(journal_.size(), x, mid);
        rebase_journal(journal_.size(), y, x);
        rebase_journal(journal_.size(), mid, y);
        FsNameChange c{FsNameChange::Kind::Exchanged, x, y, {}, {}};
        // Both folders are affected, as in a move, so the second name waits for a sync too.
        c.other_pending = true;
        journal_.push_back(std::move(c));
    }
    return r;
}

// Removes a file, a link or a folder with all it holds, stopping at the first error. Something
// already missing counts as removed, so items that vanish meanwhile do no harm.
FsResult<void> remove_tree(FileSystem& fs, const stdfs::path& path) {
    // lstat sees a symbolic link as a link, so the link is unlinked and the tree it points to is
    // left alone.
    auto st = fs.lstat(path);
    if (!st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory) return {};
        return err(st.error());
    }
    if (!st.value().is_dir()) {
        if (auto r = fs.unlink(path); !r.ok() && r.error() != std::errc::no_such_file_or_directory) return r;
        return {};
    }
    auto items = fs.list_dir(path);
    if (!items.ok()) return err(items.error());
    for (const auto& item : items.value()) {
        if (auto r = remove_tree(fs, path / item.name); !r.ok()) return r;
    }
    if (auto r = fs.rmdir(path); !r.ok() && r.error() != std::errc::no_such_file_or_directory) return r;
    return {};
}

namespace {

// A part of a name no other call of this process gave, and unlikely in another's.
std::string unique_part() {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1) + 1;
    // The process id and the clock vary the name between processes, while the counter separates
    // calls within this one.
    const auto salt = static_cast<std::uint64_t>(::getpid()) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char out[40];
    // The mask keeps 40 bits, at most 10 hex digits, and the counter adds at most 16. With the
    // terminator that is 27 characters, which fit the buffer.
    std::snprintf(out, sizeof out, "%llx%llx", static_cast<unsigned long long>(salt & 0xffffffffffULL),
                  static_cast<unsigned long long>(n));
    return out;
}

// Counts the retries after the first try: attempts run from 0 to 16, so at most 17 names are
// tried.
constexpr int kTempAttempts = 16;

}  // namespace

FsResult<FsTempFile> create_temp_file(FileSystem& fs, const stdfs::path& dir, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        stdfs::path path = dir / (std::string(prefix) + unique_part());
        // O_EXCL makes the open fail if the name exists in any form, a link included, so the file
        // returned is always new. Only its owner may read or write it.
        auto fd = fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd.ok()) return FsTempFile{std::move(path), std::move(fd).value()};
        // Another name helps only when this one was taken. Other errors, such as a missing folder,
        // are returned at once.
        if (fd.error() != std::errc::file_exists || attempt >= kTempAttempts) return err(fd.error());
    }
}

FsResult<stdfs::path> create_temp_dir(FileSystem& fs, const stdfs::path& dir, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        stdfs::path path = dir / (std::string(prefix) + unique_part());
        // mkdir fails on an existing name by itself, so it needs no counterpart to O_EXCL. The
        // folder is open to its owner alone.
        auto made = fs.mkdir(path, 0700);
        if (made.ok()) return path;
        if (made.error() != std::errc::file_exists || attempt >= kTempAttempts) return err(made.error());
    }
}

// Times change no bytes: nothing for crash() to forget.
FsResult<void> FaultyFileSystem::set_modified_time(const stdfs::path& path, std::chrono::system_clock::time_point when) {
    if (int e = enter("set_modified_time", path.string())) return err(fs_errno(e));
    return below_->set_modified_time(path, when);
}

// Resolving a path reads the folders on the way.
FsResult<stdfs::path> FaultyFileSystem::real_path(const stdfs::path& path) {
    if (int e = enter("real_path", path.string())) return err(fs_errno(e));
    return below_->real_path(path);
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
