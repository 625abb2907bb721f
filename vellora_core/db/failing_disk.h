// For tests: a disk that fails under one database. SQLite's unix VFS makes
// its file calls through a table of system calls it lets a test replace;
// these replacements fail every read (or every write) of the database file
// and its WAL or journal with EIO from the n-th such call on, as a failing
// disk does, while the VFS and everything above it run as in the program.
// One at a time per process; the table is restored when it goes.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vellora::core::db::testing {

class FailingDisk {
public:
    enum class Calls { Reads, Writes };

    explicit FailingDisk(const std::filesystem::path& db_file) {
        const std::string base = std::filesystem::weakly_canonical(db_file).string();
        targets() = {base, base + "-wal", base + "-journal"};
        vfs_ = sqlite3_vfs_find("unix");
        for (Hook& h : hooks()) {
            h.original = vfs_->xGetSystemCall(vfs_, h.name);
            if (h.original) vfs_->xSetSystemCall(vfs_, h.name, h.replacement);
        }
    }
    ~FailingDisk() {
        heal();
        for (Hook& h : hooks())
            if (h.original) vfs_->xSetSystemCall(vfs_, h.name, h.original);
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    // From the n-th call (1 = the next one) of that kind on, each fails.
    void fail_from(Calls calls, long n) {
        count() = 0;
        from() = n;
        mode() = calls == Calls::Reads ? kReads : kWrites;
    }
    void heal() { mode() = kNone; }
    // Calls of the failing kind that reached the files since fail_from.
    long calls() const { return count(); }

private:
    static constexpr int kNone = 0, kReads = 1, kWrites = 2;
    struct Hook {
        const char* name;
        sqlite3_syscall_ptr replacement;
        sqlite3_syscall_ptr original = nullptr;
    };

    static std::vector<std::string>& targets() {
        static std::vector<std::string> t;
        return t;
    }
    static std::atomic<int>& mode() {
        static std::atomic<int> m{kNone};
        return m;
    }
    static std::atomic<long>& count() {
        static std::atomic<long> c{0};
        return c;
    }
    static std::atomic<long>& from() {
        static std::atomic<long> f{1};
        return f;
    }

    static bool on_target(int fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char buf[4096];
        const int saved = errno;
        const ssize_t n = ::readlink(link, buf, sizeof buf);
        errno = saved;
        if (n <= 0) return false;
        const std::string path(buf, static_cast<std::size_t>(n));
        for (const auto& t : targets())
            if (path == t) return true;
        return false;
    }
    // True when this call fails.
    static bool fails(int kind, int fd) {
        if (mode() != kind || !on_target(fd)) return false;
        return ++count() >= from();
    }

    template <class F>
    static F original_of(const char* name) {
        for (Hook& h : hooks())
            if (std::string(h.name) == name) return reinterpret_cast<F>(h.original);
        return nullptr;
    }

    using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
    using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
    using ReadFn = ssize_t (*)(int, void*, size_t);
    using WriteFn = ssize_t (*)(int, const void*, size_t);

    static ssize_t pread_(int fd, void* b, size_t n, off_t at) {
        if (fails(kReads, fd)) return errno = EIO, -1;
        return original_of<PreadFn>("pread")(fd, b, n, at);
    }
    static ssize_t pread64_(int fd, void* b, size_t n, off_t at) {
        if (fails(kReads, fd)) return errno = EIO, -1;
        return original_of<PreadFn>("pread64")(fd, b, n, at);
    }
    static ssize_t read_(int fd, void* b, size_t n) {
        if (fails(kReads, fd)) return errno = EIO, -1;
        return original_of<ReadFn>("read")(fd, b, n);
    }
    static ssize_t pwrite_(int fd, const void* b, size_t n, off_t at) {
        if (fails(kWrites, fd)) return errno = EIO, -1;
        return original_of<PwriteFn>("pwrite")(fd, b, n, at);
    }
    static ssize_t pwrite64_(int fd, const void* b, size_t n, off_t at) {
        if (fails(kWrites, fd)) return errno = EIO, -1;
        return original_of<PwriteFn>("pwrite64")(fd, b, n, at);
    }
    static ssize_t write_(int fd, const void* b, size_t n) {
        if (fails(kWrites, fd)) return errno = EIO, -1;
        return original_of<WriteFn>("write")(fd, b, n);
    }

    static std::vector<Hook>& hooks() {
        static std::vector<Hook> h = {
            {"pread", reinterpret_cast<sqlite3_syscall_ptr>(&pread_)},
            {"pread64", reinterpret_cast<sqlite3_syscall_ptr>(&pread64_)},
            {"read", reinterpret_cast<sqlite3_syscall_ptr>(&read_)},
            {"pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite_)},
            {"pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite64_)},
            {"write", reinterpret_cast<sqlite3_syscall_ptr>(&write_)},
        };
        return h;
    }

    sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace vellora::core::db::testing
