#include "lumidex/src/directory/mmap_directory.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/random.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <unordered_map>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/thread_guard.h"
#include "lumidex/common/binary.h"

namespace lumidex {
namespace fs = std::filesystem;
using vellora::err;
using vellora::platform::FileSystem;
using vellora::platform::UniqueFd;

namespace {

constexpr const char* kMmapLog = "lumidex::directory::mmap_directory";

IoError mmap_io(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

IoError mmap_with_path(IoError e, const fs::path& path) {
    e.message = e.to_string() + " (" + path.string() + ")";
    return e;
}

IoResult<void> mmap_write_fd(FileSystem& files, int fd, const uint8_t* data, size_t len) {
    auto r = vellora::platform::write_all(files, fd, std::string_view(reinterpret_cast<const char*>(data), len));
    if (!r.ok()) return err(mmap_io(r.error()));
    return {};
}

// Reads to the end and closes the descriptor.
IoResult<void> mmap_read_all(FileSystem& files, UniqueFd fd, std::vector<uint8_t>& out) {
    uint8_t buf[8192];
    for (;;) {
        auto n = files.read(fd.get(), buf, sizeof buf);
        if (!n.ok()) {
            (void)files.close(std::move(fd));
            return err(mmap_io(n.error()));
        }
        if (n.value() == 0) break;
        out.insert(out.end(), buf, buf + n.value());
    }
    (void)files.close(std::move(fd));
    return {};
}

// The plain file writer: straight to the file; terminate makes it durable.
class MmapPlainWriter final : public TerminatingWriter {
public:
    MmapPlainWriter(std::shared_ptr<FileSystem> files, UniqueFd fd, fs::path path)
        : files_(std::move(files)), fd_(std::move(fd)), path_(std::move(path)) {}
    ~MmapPlainWriter() override {
        if (fd_.valid()) (void)files_->close(std::move(fd_));
    }
    IoResult<void> write_all(const uint8_t* data, size_t len) override {
        VL_TRY(mmap_write_fd(*files_, fd_.get(), data, len));
        written_ += len;
        // Large files start their write-back as they grow, so the fsync of
        // `terminate` waits only for the last stretch instead of all of it.
        if (written_ - started_ >= kWritebackStep) {
            (void)files_->start_writeback(fd_.get(), started_, written_ - started_);
            started_ = written_;
        }
        return {};
    }
    using common::Writer::write_all;
    IoResult<void> terminate() override {
        if (auto r = files_->fsync(fd_.get()); !r.ok()) return err(mmap_io(r.error()));
        return {};
    }

private:
    static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
    std::shared_ptr<FileSystem> files_;
    UniqueFd fd_;
    fs::path path_;
    uint64_t written_ = 0, started_ = 0;
};

struct MmapWatchState : vellora::ClockWatcher, std::enable_shared_from_this<MmapWatchState> {
    fs::path path;
    std::shared_ptr<FileSystem> files;
    std::shared_ptr<WatchCallbackList> callbacks = std::make_shared<WatchCallbackList>();
    std::atomic<int> state{0};  // 0 not started, 1 running, 2 stop requested
    std::shared_ptr<vellora::Clock> clock;
    std::mutex mu;
    std::condition_variable cv;

    void on_clock_moved() override {
        std::lock_guard l(mu);
        cv.notify_all();
    }
    void stop() {
        state.store(2);
        std::lock_guard l(mu);
        cv.notify_all();
    }
};

void mmap_watch_loop(std::shared_ptr<MmapWatchState> st) {
    std::optional<uint32_t> last;
    while (st->state.load() == 1) {
        auto sum = meta_file_checksum(st->path, *st->files);
        if (sum.ok() && (!last || *last != *sum)) {
            vellora::log::info("lumidex::directory::file_watcher",
                               "Meta file " + vellora::debug_quoted(st->path.string()) + " was modified");
            (void)st->callbacks->broadcast().wait();
            last = *sum;
        }
        std::unique_lock l(st->mu);
        const auto deadline = st->clock->steady_now() + std::chrono::milliseconds(500);
        while (st->state.load() == 1 && st->clock->steady_now() < deadline) {
            st->clock->wait_until(l, st->cv, deadline, st->weak_from_this());
        }
    }
}

}  // namespace

// ---- FileWriter ----

FileWriter::FileWriter(std::unique_ptr<TerminatingWriter> inner) : inner_(std::move(inner)) { buf_.reserve(kBufferSize); }

IoResult<void> FileWriter::drain() {
    if (buf_.empty()) return {};
    VL_TRY(inner_->write_all(buf_.data(), buf_.size()));
    buf_.clear();
    return {};
}

IoResult<void> FileWriter::write_all(const uint8_t* data, size_t len) {
    if (buf_.size() + len > kBufferSize) {
        VL_TRY(drain());
        if (len >= kBufferSize) return inner_->write_all(data, len);
    }
    buf_.insert(buf_.end(), data, data + len);
    return {};
}

IoResult<void> FileWriter::flush() {
    VL_TRY(drain());
    return inner_->flush();
}

IoResult<void> FileWriter::terminate() {
    auto r = drain();
    buf_ = {};
    if (!r.ok()) return r;
    VL_TRY(inner_->flush());
    return inner_->terminate();
}

std::unique_ptr<TerminatingWriter> FileWriter::into_inner() {
    if (!buf_.empty()) common::panic("buffer should be empty");
    return std::move(inner_);
}

// ---- locks ----

const LockRecord& WRITER_LOCK() {
    static const LockRecord r{".lumidex-writer.lock", false};
    return r;
}
const LockRecord& META_LOCK() {
    static const LockRecord r{".lumidex-meta.lock", true};
    return r;
}

LockGuard::LockGuard(std::shared_ptr<void> held, std::string path) : lock_(std::move(held)), path_(std::move(path)) {}
LockGuard::LockGuard(LockGuard&&) noexcept = default;
LockGuard& LockGuard::operator=(LockGuard&&) noexcept = default;
LockGuard::~LockGuard() {
    if (lock_) vellora::log::debug(kMmapLog, "Releasing lock " + vellora::debug_quoted(path_));
}

// ---- watch callbacks ----

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
    auto owner = std::make_shared<WatchCallback>(std::move(callback));
    std::lock_guard l(mu_);
    callbacks_.push_back(owner);
    return WatchHandle(owner);
}

FutureResult<void> WatchCallbackList::broadcast() {
    std::vector<std::shared_ptr<WatchCallback>> live;
    {
        std::lock_guard l(mu_);
        size_t i = 0;
        while (i < callbacks_.size()) {
            if (auto cb = callbacks_[i].lock()) {
                live.push_back(std::move(cb));
                ++i;
            } else {
                callbacks_[i] = callbacks_.back();
                callbacks_.pop_back();
            }
        }
    }
    auto [fut, tx] = FutureResult<void>::create("One of the callback panicked.");
    if (live.empty()) {
        tx.send({});
        return std::move(fut);
    }
    try {
        // Each broadcast runs on a thread of its own, so a slow callback never delays polling.
        auto sender = std::make_shared<FutureResultSender<void>>(std::move(tx));
        vellora::thread::spawn("watch-callbacks", [live = std::move(live), sender]() mutable {
            for (auto& cb : live) (*cb)();
            sender->send({});
        }).detach();
    } catch (const std::exception& e) {
        vellora::log::error(kMmapLog, std::string("Failed to spawn thread to call watch callbacks. Cause: ") + e.what());
    }
    return std::move(fut);
}

// ---- file layer ----

FileLayer::FileLayer(std::shared_ptr<FileSystem> files) : files_(std::move(files)) {}

IoResult<std::pair<int, fs::path>> FileLayer::create_temp(const fs::path& dir) {
    static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint8_t rnd[6];
        if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return err(IoError::from_errno(errno));
        std::string name = ".tmp";
        for (uint8_t b : rnd) name += kAlnum[b % 62];
        fs::path p = dir / name;
        auto fd = files_->open(p, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd.ok()) return std::pair<int, fs::path>{std::move(fd).value().release(), p};
        if (fd.error().value() != EEXIST) return err(mmap_with_path(mmap_io(fd.error()), p));
    }
    return err(IoError{IoErrorKind::AlreadyExists, 0, "too many temporary files exist"});
}

IoResult<void> FileLayer::write_all(int fd, Bytes data, const fs::path& path) {
    auto r = mmap_write_fd(*files_, fd, data.data(), data.size());
    if (!r.ok()) return err(mmap_with_path(std::move(r).error(), path));
    return {};
}

IoResult<void> FileLayer::sync_file(int fd, const fs::path& path) {
    if (auto r = files_->fsync(fd); !r.ok()) return err(mmap_with_path(mmap_io(r.error()), path));
    return {};
}
void FileLayer::close(int fd) { (void)files_->close(UniqueFd(fd)); }
IoResult<void> FileLayer::rename(const fs::path& from, const fs::path& to) {
    if (auto r = files_->rename(from, to); !r.ok()) return err(mmap_io(r.error()));
    return {};
}
void FileLayer::remove(const fs::path& path) { (void)files_->unlink(path); }
IoResult<void> FileLayer::sync_dir(const fs::path& dir) {
    if (auto r = files_->sync_dir(dir); !r.ok()) return err(mmap_io(r.error()));
    return {};
}

// ---- MmapDirectory ----

struct MmapDirectory::Inner {
    fs::path root;
    std::shared_ptr<FileLayer> layer;
    std::shared_ptr<FileSystem> files;  // the layer's
    std::mutex cache_mu;
    std::unordered_map<std::string, std::weak_ptr<const OwnedBytes>> cache;
    std::size_t swept_at = 64;  // the cache's size that brings the next sweep
    std::shared_ptr<MmapWatchState> watcher;
    ~Inner() { watcher->stop(); }
};

vellora::Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const fs::path& path,
                                                                       std::shared_ptr<FileLayer> layer,
                                                                       std::shared_ptr<vellora::Clock> clock) {
    using K = OpenDirectoryError::Kind;
    auto st = layer->files()->stat(path);
    if (!st.ok()) return err(OpenDirectoryError{K::DoesNotExist, path.string(), nullptr});
    if (!st.value().is_dir()) return err(OpenDirectoryError{K::NotADirectory, path.string(), nullptr});
    std::error_code ec;
    fs::path root = fs::absolute(path, ec).lexically_normal();
    if (ec) return err(OpenDirectoryError{K::IoError, path.string(), share(IoError::from_errno(ec.value()))});
    auto inner = std::make_shared<Inner>();
    inner->root = root;
    inner->files = layer->files();
    inner->layer = std::move(layer);
    inner->watcher = std::make_shared<MmapWatchState>();
    inner->watcher->path = root / "meta.json";
    inner->watcher->files = inner->files;
    if (clock) {
        inner->watcher->clock = std::move(clock);
    } else {
        inner->watcher->clock = std::shared_ptr<vellora::Clock>(std::shared_ptr<void>(), &vellora::system_clock());
    }
    return MmapDirectory(std::move(inner));
}

const fs::path& MmapDirectory::root() const { return inner_->root; }

std::size_t MmapDirectory::remembered_files() const {
    std::lock_guard l(inner_->cache_mu);
    return inner_->cache.size();
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const { return std::make_unique<MmapDirectory>(*this); }

std::string MmapDirectory::debug_text() const { return "MmapDirectory(" + vellora::debug_quoted(inner_->root.string()) + ")"; }

vellora::Result<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::string& path) const {
    vellora::log::debug(kMmapLog, "Open Read " + vellora::debug_quoted(path));
    const fs::path full = inner_->root / path;
    std::lock_guard l(inner_->cache_mu);
    auto it = inner_->cache.find(full.string());
    if (it != inner_->cache.end()) {
        if (auto held = it->second.lock()) {
            OwnedBytes window(std::shared_ptr<const void>(held), held->data(), held->len());
            return std::shared_ptr<const FileHandle>(std::make_shared<ownedbytes::OwnedBytesHandle>(std::move(window)));
        }
        inner_->cache.erase(it);
    }
    if (auto st = inner_->files->stat(full); !st.ok()) {
        if (st.error().value() == ENOENT) return err(OpenReadError::does_not_exist(path));
        return err(OpenReadError::io(mmap_io(st.error()), path));
    }
    auto mapped = ownedbytes::mmap_file(*inner_->files, full.string());
    if (!mapped.ok()) {
        if (mapped.error().kind == IoErrorKind::NotFound) return err(OpenReadError::does_not_exist(path));
        return err(OpenReadError::io(mapped.error(), path));
    }
    if (mapped->is_empty()) {
        return std::shared_ptr<const FileHandle>(std::make_shared<ownedbytes::OwnedBytesHandle>(OwnedBytes()));
    }
    auto holder = std::make_shared<const OwnedBytes>(std::move(mapped).value());
    inner_->cache[full.string()] = holder;
    // Files gone by other ways than delete_file would stay in the cache for
    // good: those no handle maps any more go whenever it has doubled.
    if (inner_->cache.size() >= inner_->swept_at) {
        std::erase_if(inner_->cache, [](const auto& item) { return item.second.expired(); });
        inner_->swept_at = std::max<std::size_t>(64, 2 * inner_->cache.size());
    }
    OwnedBytes window(std::shared_ptr<const void>(holder), holder->data(), holder->len());
    return std::shared_ptr<const FileHandle>(std::make_shared<ownedbytes::OwnedBytesHandle>(std::move(window)));
}

vellora::Result<void, DeleteError> MmapDirectory::delete_file(const std::string& path) const {
    const fs::path full = inner_->root / path;
    {
        // Merged-away segments are never asked for again: their place in the cache goes with them.
        std::lock_guard l(inner_->cache_mu);
        inner_->cache.erase(full.string());
    }
    if (auto r = inner_->files->unlink(full); !r.ok()) {
        if (r.error().value() == ENOENT) return err(DeleteError{DeleteError::Kind::FileDoesNotExist, path, nullptr});
        return err(DeleteError{DeleteError::Kind::IoError, path, share(mmap_io(r.error()))});
    }
    return {};
}

vellora::Result<bool, OpenReadError> MmapDirectory::exists(const std::string& path) const {
    return inner_->files->stat(inner_->root / path).ok();
}

vellora::Result<FileWriter, OpenWriteError> MmapDirectory::open_write(const std::string& path) const {
    vellora::log::debug(kMmapLog, "Open Write " + vellora::debug_quoted(path));
    const fs::path full = inner_->root / path;
    auto fd = inner_->files->open(full, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd.ok()) {
        if (fd.error().value() == EEXIST) return err(OpenWriteError{OpenWriteError::Kind::FileAlreadyExists, path, nullptr});
        return err(OpenWriteError{OpenWriteError::Kind::IoError, path, share(mmap_io(fd.error()))});
    }
    return FileWriter(std::make_unique<MmapPlainWriter>(inner_->files, std::move(fd).value(), full));
}

vellora::Result<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(const std::string& path) const {
    const fs::path full = inner_->root / path;
    auto fd = inner_->files->open(full, O_RDONLY);
    if (!fd.ok()) {
        if (fd.error().value() == ENOENT) return err(OpenReadError::does_not_exist(path));
        return err(OpenReadError::io(mmap_io(fd.error()), path));
    }
    std::vector<uint8_t> out;
    auto r = mmap_read_all(*inner_->files, std::move(fd).value(), out);
    if (!r.ok()) return err(OpenReadError::io(std::move(r).error(), path));
    return out;
}

IoResult<void> MmapDirectory::atomic_write(const std::string& path, Bytes data) const {
    vellora::log::debug(kMmapLog, "Atomic Write " + vellora::debug_quoted(path));
    const fs::path full = inner_->root / path;
    const fs::path parent = full.parent_path();
    if (parent.empty()) {
        return err(common::invalid_input("Path " + vellora::debug_quoted(path) + " does not have parent directory."));
    }
    FileLayer& fl = *inner_->layer;
    VL_TRY_ASSIGN(auto temp, fl.create_temp(parent));
    auto [fd, tmp_path] = temp;
    auto written = fl.write_all(fd, data, tmp_path);
    if (written.ok()) written = fl.sync_file(fd, tmp_path);
    fl.close(fd);
    if (!written.ok()) {
        fl.remove(tmp_path);
        return written;
    }
    auto renamed = fl.rename(tmp_path, full);
    if (!renamed.ok()) {
        fl.remove(tmp_path);
        return renamed;
    }
    // The rename itself must survive a power cut before anyone relies on it.
    return fl.sync_dir(parent);
}

IoResult<void> MmapDirectory::sync_directory() const { return inner_->layer->sync_dir(inner_->root); }

vellora::Result<LockGuard, LockError> MmapDirectory::acquire_lock(const LockRecord& lock) const {
    // flock on a descriptor of its own, so two handles exclude each other in
    // one process as in two; closing the descriptor releases the lock.
    const std::shared_ptr<FileSystem>& files = inner_->files;
    auto opened = files->open(inner_->root / lock.filepath, O_WRONLY | O_CREAT, 0644);
    if (!opened.ok()) return err(LockError{LockError::Kind::IoError, share(mmap_io(opened.error()))});
    std::shared_ptr<void> held(new UniqueFd(std::move(opened).value()), [files](void* p) {
        auto* fd = static_cast<UniqueFd*>(p);
        (void)files->close(std::move(*fd));
        delete fd;
    });
    const int raw = static_cast<UniqueFd*>(held.get())->get();
    if (auto r = files->lock(raw, vellora::platform::FsLock::Exclusive, lock.is_blocking); !r.ok()) {
        if (lock.is_blocking) return err(LockError{LockError::Kind::IoError, share(mmap_io(r.error()))});
        return err(LockError{LockError::Kind::LockBusy, nullptr});
    }
    return LockGuard(std::move(held), lock.filepath);
}

LumidexResult<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
    auto& st = inner_->watcher;
    WatchHandle handle = st->callbacks->subscribe(std::move(callback));
    int expected = 0;
    if (st->state.compare_exchange_strong(expected, 1)) {
        try {
            vellora::thread::spawn("thread-lumidex-meta-file-watcher", [st]() { mmap_watch_loop(st); }).detach();
        } catch (const std::exception&) {
            common::panic("Failed to spawn meta file watcher thread");
        }
    }
    return handle;
}

IoResult<uint32_t> meta_file_checksum(const fs::path& path, FileSystem& files) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) {
        IoError e = mmap_io(fd.error());
        vellora::log::warn("lumidex::directory::file_watcher",
                           "Failed to open meta file " + vellora::debug_quoted(path.string()) + ": " + e.to_string());
        return err(std::move(e));
    }
    std::vector<uint8_t> bytes;
    VL_TRY(mmap_read_all(files, std::move(fd).value(), bytes));
    const std::string content(bytes.begin(), bytes.end());
    if (!common::is_valid_utf8(common::as_bytes(content))) {
        return err(common::invalid_data("stream did not contain valid UTF-8"));
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        size_t end = nl == std::string::npos ? content.size() : nl;
        size_t line_end = end;
        if (nl != std::string::npos && line_end > start && content[line_end - 1] == '\r') --line_end;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + start), static_cast<uInt>(line_end - start));
        start = nl == std::string::npos ? content.size() : nl + 1;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace lumidex
