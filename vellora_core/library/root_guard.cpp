/*
 * Wraps a file system so that directory creation cannot bring back a library root that has gone
 * away. Calls pass straight to the wrapped object with their arguments and results unchanged,
 * except mkdir, which first compares the path with the root. The check works on path text alone,
 * so it costs no disk access and gives the same answer whether or not the folder exists.
 */
#include "vellora_core/library/root_guard.h"

#include <cerrno>
#include <system_error>

namespace vellora::core::library {

namespace {

namespace stdfs = std::filesystem;
using namespace platform;

class RootGuard final : public FileSystem {
public:
    // The root is normalised once here and each tested path in at_or_above_root, so "/data/./lib"
    // and "/data/lib" compare equal.
    RootGuard(std::shared_ptr<FileSystem> below, stdfs::path root)
        : below_(std::move(below)), root_(root.lexically_normal()) {}

    FsResult<UniqueFd> open(const stdfs::path& p, int flags, mode_t mode) override { return below_->open(p, flags, mode); }
    FsResult<std::size_t> read(int fd, void* buf, std::size_t size) override { return below_->read(fd, buf, size); }
    FsResult<std::size_t> write(int fd, const void* buf, std::size_t size) override { return below_->write(fd, buf, size); }
    FsResult<std::size_t> read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) override {
        return below_->read_at(fd, buf, size, offset);
    }
    FsResult<std::size_t> write_at(int fd, const void* buf, std::size_t size, std::uint64_t offset) override {
        return below_->write_at(fd, buf, size, offset);
    }
    FsResult<void> truncate(int fd, std::uint64_t size) override { return below_->truncate(fd, size); }
    FsResult<std::uint64_t> next_extent(int fd, std::uint64_t from, bool hole) override {
        return below_->next_extent(fd, from, hole);
    }
    FsResult<void> fsync(int fd) override { return below_->fsync(fd); }
    // The descriptor is move-only, so ownership passes down with the call and the wrapped file
    // system does the closing.
    FsResult<void> close(UniqueFd fd) override { return below_->close(std::move(fd)); }
    FsResult<void> allocate(int fd, std::uint64_t size) override { return below_->allocate(fd, size); }
    FsResult<FsStat> fstat(int fd) override { return below_->fstat(fd); }
    FsResult<void> fchmod(int fd, mode_t mode) override { return below_->fchmod(fd, mode); }
    FsResult<FsStat> stat(const stdfs::path& p) override { return below_->stat(p); }
    FsResult<FsStat> lstat(const stdfs::path& p) override { return below_->lstat(p); }
    FsResult<void> rename(const stdfs::path& from, const stdfs::path& to) override { return below_->rename(from, to); }
    FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) override {
        return below_->rename_noreplace(from, to);
    }
    FsResult<void> unlink(const stdfs::path& p) override { return below_->unlink(p); }
    // A caller that creates missing parents one by one gets an error here instead of rebuilding a
    // vanished root as an empty folder. The refusal also covers a root that is present: the result
    // is then still no_such_file_or_directory, not file_exists.
    FsResult<void> mkdir(const stdfs::path& p, mode_t mode) override {
        // The root and the folders above it exist while the library does.
        if (at_or_above_root(p)) return err(std::make_error_code(std::errc::no_such_file_or_directory));
        return below_->mkdir(p, mode);
    }
    FsResult<void> rmdir(const stdfs::path& p) override { return below_->rmdir(p); }
    FsResult<void> symlink(const stdfs::path& target, const stdfs::path& link) override {
        return below_->symlink(target, link);
    }
    FsResult<stdfs::path> read_link(const stdfs::path& p) override { return below_->read_link(p); }
    FsResult<void> sync_dir(const stdfs::path& dir) override { return below_->sync_dir(dir); }
    FsResult<void> lock(int fd, FsLock kind, bool wait) override { return below_->lock(fd, kind, wait); }
    FsResult<void> unlock(int fd) override { return below_->unlock(fd); }
    FsResult<std::uint64_t> free_space(const stdfs::path& p) override { return below_->free_space(p); }
    FsResult<std::vector<FsDirItem>> list_dir(const stdfs::path& dir) override { return below_->list_dir(dir); }
    FsResult<void> rename_exchange(const stdfs::path& a, const stdfs::path& b) override { return below_->rename_exchange(a, b); }
    FsResult<void> set_modified_time(const stdfs::path& p, std::chrono::system_clock::time_point t) override { return below_->set_modified_time(p, t); }
    FsResult<stdfs::path> real_path(const stdfs::path& p) override { return below_->real_path(p); }
    FsResult<std::shared_ptr<const void>> map_read_only(int fd, std::size_t size) override {
        return below_->map_read_only(fd, size);
    }
    FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override {
        return below_->start_writeback(fd, offset, size);
    }

private:
    // Walks both paths component by component. With root /data/lib, "/data" runs out first and
    // gives true, "/data/lib" ends together with the root and gives true, "/data/lib/x" has "x"
    // left over and gives false, and "/data/library" differs at the second name and gives false.
    // An empty path gives true.
    bool at_or_above_root(const stdfs::path& p) const {
        const stdfs::path n = p.lexically_normal();
        auto a = n.begin();
        auto b = root_.begin();
        for (; a != n.end() && b != root_.end(); ++a, ++b) {
            // Must come before the comparison: "/data/" ends in an empty component, which would
            // otherwise be compared with "lib" and make a parent of the root look unrelated.
            if (a->empty()) break;  // a trailing separator
            if (*a != *b) return false;
        }
        // The empty case also covers "/data/lib/", where the root ends first and only the trailing
        // component remains.
        return a == n.end() || a->empty();
    }

    // Must not be null, since the forwarding methods dereference it unchecked.
    std::shared_ptr<FileSystem> below_;
    stdfs::path root_;
};

}  // namespace

// The guard shares ownership of the wrapped object. Only calls made through the returned pointer
// are checked; a holder of the original pointer bypasses the guard.
std::shared_ptr<FileSystem> guard_library_root(std::shared_ptr<FileSystem> below, stdfs::path root) {
    return std::make_shared<RootGuard>(std::move(below), std::move(root));
}

}  // namespace vellora::core::library
