// The calls the program makes on files, behind one interface, so that the
// code that writes users' data runs the same over the machine's file system
// and over a test double that fails a chosen call or forgets what was never
// synced. The library's providers hand one instance down to every caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace vellora::platform {

namespace stdfs = std::filesystem;

struct FsStat {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t allocated = 0;  // bytes it takes on disk: less than its size when sparse
    mode_t mode = 0;
    std::chrono::system_clock::time_point modified;
    std::optional<std::chrono::system_clock::time_point> created;  // statx birth time, when kept
    std::chrono::system_clock::time_point accessed;
    std::chrono::system_clock::time_point changed;  // the inode's change time

    bool is_dir() const;
    bool is_regular() const;
    bool is_symlink() const;
};

// One name of a folder with what lstat tells of it (absent when the item
// vanished between listing and stat).
struct FsDirItem {
    std::string name;
    std::optional<FsStat> meta;
};

enum class FsLock { Shared, Exclusive };

template <typename T>
using FsResult = Result<T, std::error_code>;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // open(2): `flags` as for the system call (O_CLOEXEC is always added).
    virtual FsResult<UniqueFd> open(const stdfs::path& path, int flags, mode_t mode = 0644) = 0;
    // One read(2); 0 at the end of the file.
    virtual FsResult<std::size_t> read(int fd, void* buf, std::size_t size) = 0;
    // One write(2); may write less than asked.
    virtual FsResult<std::size_t> write(int fd, const void* buf, std::size_t size) = 0;
    // One pread(2) at `offset`, leaving the file position alone, so several
    // threads may read one descriptor; 0 at or past the end of the file.
    virtual FsResult<std::size_t> read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) = 0;
    // One pwrite(2) at `offset`; may write less than asked.
    virtual FsResult<std::size_t> write_at(int fd, const void* buf, std::size_t size, std::uint64_t offset) = 0;
    // ftruncate(2): cuts or extends the file to `size` bytes.
    virtual FsResult<void> truncate(int fd, std::uint64_t size) = 0;
    // lseek(2) with SEEK_DATA or SEEK_HOLE (`hole`): where data or a hole next
    // starts at or after `from`, so a copy can skip what a sparse file never
    // stored. ENXIO when no data follows `from`; a file system that keeps no
    // holes answers `from` for data and the end of the file for a hole.
    virtual FsResult<std::uint64_t> next_extent(int fd, std::uint64_t from, bool hole) = 0;
    virtual FsResult<void> fsync(int fd) = 0;
    // Closes and reports the close's own error (a late write failure on some file systems).
    virtual FsResult<void> close(UniqueFd fd) = 0;
    // Reserves `size` bytes from the start; file systems that cannot reserve extend the length.
    virtual FsResult<void> allocate(int fd, std::uint64_t size) = 0;
    virtual FsResult<FsStat> fstat(int fd) = 0;
    virtual FsResult<void> fchmod(int fd, mode_t mode) = 0;

    virtual FsResult<FsStat> stat(const stdfs::path& path) = 0;
    virtual FsResult<FsStat> lstat(const stdfs::path& path) = 0;
    // rename(2): replaces what is at `to`.
    virtual FsResult<void> rename(const stdfs::path& from, const stdfs::path& to) = 0;
    // Renames unless something is at `to` (EEXIST), check and rename in one
    // step; file systems without RENAME_NOREPLACE get link and unlink for files.
    virtual FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) = 0;
    virtual FsResult<void> unlink(const stdfs::path& path) = 0;
    virtual FsResult<void> mkdir(const stdfs::path& path, mode_t mode = 0755) = 0;
    virtual FsResult<void> rmdir(const stdfs::path& path) = 0;
    virtual FsResult<void> symlink(const stdfs::path& target, const stdfs::path& link) = 0;
    virtual FsResult<stdfs::path> read_link(const stdfs::path& path) = 0;
    // Flushes the folder itself, making a creation or rename in it durable.
    virtual FsResult<void> sync_dir(const stdfs::path& dir) = 0;
    // flock(2) on the descriptor; without `wait` a held lock fails at once (EWOULDBLOCK).
    virtual FsResult<void> lock(int fd, FsLock kind, bool wait) = 0;
    virtual FsResult<void> unlock(int fd) = 0;
    // Bytes an unprivileged writer may still use on the volume of `path`.
    virtual FsResult<std::uint64_t> free_space(const stdfs::path& path) = 0;
    // The names of a folder ("." and ".." left out), sorted by name.
    virtual FsResult<std::vector<FsDirItem>> list_dir(const stdfs::path& dir) = 0;
    // Swaps what stands at `a` and at `b` in one step (both must exist), so a
    // folder is replaced whole: no moment without one or the other.
    virtual FsResult<void> rename_exchange(const stdfs::path& a, const stdfs::path& b) = 0;
    // Sets the modification time of what `path` names (links followed), leaving the access time.
    virtual FsResult<void> set_modified_time(const stdfs::path& path, std::chrono::system_clock::time_point when) = 0;
    // The path with every link, "." and ".." resolved (realpath(3)); it must exist.
    virtual FsResult<stdfs::path> real_path(const stdfs::path& path) = 0;
    // A read-only shared mmap(2) of the first `size` (> 0) bytes of the file;
    // the bytes stay mapped until the last copy of the pointer goes.
    virtual FsResult<std::shared_ptr<const void>> map_read_only(int fd, std::size_t size) = 0;
    // Starts writing a range of the file back without waiting (sync_file_range(2)),
    // so a later fsync has less left to wait for; it makes nothing durable.
    virtual FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t size) = 0;
};

// The machine's file system. One shared instance: it holds no state.
std::shared_ptr<FileSystem> linux_file_system();

// ---- helpers over any FileSystem

// Writes all of `bytes`, retrying short writes.
FsResult<void> write_all(FileSystem& fs, int fd, std::string_view bytes);
// Reads `size` bytes from `offset`, retrying short reads; fewer only at the end of the file.
FsResult<std::size_t> read_full_at(FileSystem& fs, int fd, void* buf, std::size_t size, std::uint64_t offset);
// Writes all of `bytes` at `offset`, retrying short writes.
FsResult<void> write_all_at(FileSystem& fs, int fd, std::string_view bytes, std::uint64_t offset);
// Walks an open file of `size` bytes from its start, calling `run(from, to,
// hole)` for each stretch in order; `hole` marks one a sparse file never
// stored (it reads as zeros), so a copy can leave it unwritten. Where holes
// cannot be found the rest is one stretch of data. Stops at the first failed
// run and answers its error.
FsResult<void> for_each_run(FileSystem& fs, int fd, std::uint64_t size,
                            const std::function<FsResult<void>(std::uint64_t from, std::uint64_t to, bool hole)>& run);
// Makes the folder and its missing parents, each synced in its parent; an
// existing folder is success.
FsResult<void> create_directories(FileSystem& fs, const stdfs::path& path);
// As create_directories for each of `paths`, with each parent of a new folder
// synced once, after all are made; on a failed mkdir what was made is still
// synced before the error is returned.
FsResult<void> create_directories(FileSystem& fs, const std::vector<stdfs::path>& paths);
// The whole file; a file that became shorter while read is EIO.
FsResult<std::string> read_file(FileSystem& fs, const stdfs::path& path);
// Whether anything (a dangling link too) is at `path`.
bool exists_no_follow(FileSystem& fs, const stdfs::path& path);

// ---- the test double

// Passes every call to the file system below and counts it; fails the call a
// test picks, and can play a power cut: `crash()` empties every file whose
// bytes were written and not synced, under the name they now have (so a
// rename of an unsynced file leaves an empty file after the crash), and then
// undoes, newest first, every change of names (create, rename, unlink, mkdir,
// rmdir, symlink) whose folder was not synced since. A rename is one change,
// as a journal commits it: it stays once either of its folders is synced.
// A sync checks its descriptor or folder below but does not wait for the
// disk: what a power cut keeps is this layer's own record, so a flush to the
// device would add only time.
class FaultyFileSystem : public FileSystem {
public:
    explicit FaultyFileSystem(std::shared_ptr<FileSystem> below = linux_file_system());

    // The n-th call (counted from 1 after the last reset) fails with `error`.
    void fail_call(std::size_t n, int error = EIO);
    // The n-th call named `op` ("write", "fsync", "rename", ...) fails with `error`.
    void fail_op(std::string op, std::size_t n, int error = EIO);
    // Every call named `op` from now on fails with `error` (ENOSPC on "write", say).
    void fail_every(std::string op, int error);
    // Every call named `op` on `path` from now on fails with `error` (a folder
    // that cannot be listed, say: the tests run as a user whom no mode stops).
    void fail_path(std::string op, std::string path, int error);
    // Forgets the counts and the armed failures (not the unsynced files).
    void reset();
    // Calls seen since the last reset, as "op path" ("write" and the like name the descriptor's path).
    std::vector<std::string> calls() const;
    std::size_t call_count() const;
    // How many armed failures were hit.
    std::size_t failures() const;

    // Empties every file with unsynced bytes and undoes the name changes of
    // unsynced folders, as the disk would hold them after a power cut.
    void crash();

    FsResult<UniqueFd> open(const stdfs::path& path, int flags, mode_t mode = 0644) override;
    FsResult<std::size_t> read(int fd, void* buf, std::size_t size) override;
    FsResult<std::size_t> write(int fd, const void* buf, std::size_t size) override;
    FsResult<std::size_t> read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) override;
    FsResult<std::size_t> write_at(int fd, const void* buf, std::size_t size, std::uint64_t offset) override;
    FsResult<void> truncate(int fd, std::uint64_t size) override;
    FsResult<std::uint64_t> next_extent(int fd, std::uint64_t from, bool hole) override;
    FsResult<void> fsync(int fd) override;
    FsResult<void> close(UniqueFd fd) override;
    FsResult<void> allocate(int fd, std::uint64_t size) override;
    FsResult<FsStat> fstat(int fd) override;
    FsResult<void> fchmod(int fd, mode_t mode) override;
    FsResult<FsStat> stat(const stdfs::path& path) override;
    FsResult<FsStat> lstat(const stdfs::path& path) override;
    FsResult<void> rename(const stdfs::path& from, const stdfs::path& to) override;
    FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) override;
    FsResult<void> unlink(const stdfs::path& path) override;
    FsResult<void> mkdir(const stdfs::path& path, mode_t mode = 0755) override;
    FsResult<void> rmdir(const stdfs::path& path) override;
    FsResult<void> symlink(const stdfs::path& target, const stdfs::path& link) override;
    FsResult<stdfs::path> read_link(const stdfs::path& path) override;
    FsResult<void> sync_dir(const stdfs::path& dir) override;
    FsResult<void> lock(int fd, FsLock kind, bool wait) override;
    FsResult<void> unlock(int fd) override;
    FsResult<std::uint64_t> free_space(const stdfs::path& path) override;
    FsResult<std::vector<FsDirItem>> list_dir(const stdfs::path& dir) override;
    FsResult<void> rename_exchange(const stdfs::path& a, const stdfs::path& b) override;
    FsResult<void> set_modified_time(const stdfs::path& path, std::chrono::system_clock::time_point when) override;
    FsResult<stdfs::path> real_path(const stdfs::path& path) override;
    FsResult<std::shared_ptr<const void>> map_read_only(int fd, std::size_t size) override;
    FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override;

private:
    // Counts the call; the errno to fail it with, or 0.
    int enter(const std::string& op, const std::string& what);
    std::string fd_path(int fd) const;
    void moved(const stdfs::path& from, const stdfs::path& to);

    // What a name held before a change took it away, to put back at a crash.
    struct FsSaved {
        enum class Kind { None, File, Dir, Link } kind = Kind::None;
        std::string bytes;  // a file's synced bytes, or a link's target
        mode_t mode = 0;
    };
    // One change of names not yet made durable by a sync of its folders.
    struct FsNameChange {
        enum class Kind { Created, Moved, Removed, Exchanged } kind;
        std::string path;   // the name made or removed; Moved: where it went; Exchanged: one side
        std::string other;  // Moved: where it came from; Exchanged: the other side
        std::string hidden; // where the older changes of a replaced or removed item wait
        FsSaved saved;      // what stood at `path` before (Moved, Removed)
        bool path_pending = true;
        bool other_pending = false;
    };
    FsSaved save(const stdfs::path& path);
    FsSaved replaced_by_move(const stdfs::path& from, const stdfs::path& to);
    void journal_created(const stdfs::path& path);
    void journal_moved(const stdfs::path& from, const stdfs::path& to, FsSaved replaced);
    void restore(const std::string& path, const FsSaved& saved);
    // Moves the journal's names at or below `from` to `to`.
    void rebase_journal(std::size_t end, const std::string& from, const std::string& to);
    std::string hide_journal(const std::string& path);
    void dir_synced(const std::string& dir);
    void undo(const FsNameChange& change, std::size_t earlier);

    std::shared_ptr<FileSystem> below_;
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::map<std::string, std::size_t> op_counts_;
    std::map<std::size_t, int> fail_calls_;
    std::map<std::pair<std::string, std::size_t>, int> fail_ops_;
    std::map<std::string, int> fail_every_;
    std::map<std::string, int> fail_paths_;  // "op path"
    std::size_t failures_ = 0;
    std::map<int, std::string> open_paths_;  // descriptor -> path it was opened with
    std::set<std::string> unsynced_;         // paths holding bytes no fsync covered
    std::vector<FsNameChange> journal_;      // name changes not yet durable, oldest first
    std::size_t hidden_count_ = 0;
};

// Removes a folder tree: removes `path` and, when it is a real folder, all below it; a link
// goes itself, never what it points at. Nothing at `path` is success.
FsResult<void> remove_tree(FileSystem& fs, const stdfs::path& path);

// Temporary files and folders: a new one of a fresh name in `dir`, `prefix`
// followed by a part no other call gave, made with O_EXCL (files 0600,
// folders 0700), so no other writer shares it.
struct FsTempFile {
    stdfs::path path;
    UniqueFd fd;
};
FsResult<FsTempFile> create_temp_file(FileSystem& fs, const stdfs::path& dir, std::string_view prefix);
FsResult<stdfs::path> create_temp_dir(FileSystem& fs, const stdfs::path& dir, std::string_view prefix);

}  // namespace vellora::platform
