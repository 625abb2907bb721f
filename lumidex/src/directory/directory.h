// Every file of an index is read and written through a `Directory`: a flat set
// of files named by paths relative to the index folder, with memory-mapped
// reading, whole-file atomic replacement, lock files across processes and a
// notification when "meta.json" changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"
#include "lumidex/src/core/error.h"
#include "lumidex/src/directory/future_result.h"

namespace lumidex {

using common::Bytes;
using common::IoResult;
using ownedbytes::FileHandle;
using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

// A byte writer whose last step, `terminate`, finishes the file.
class TerminatingWriter : public common::Writer {
public:
    virtual IoResult<void> terminate() = 0;
};

// The write handle of `open_write`: an 8192-byte buffer over a terminating writer.
class FileWriter final : public TerminatingWriter {
public:
    static constexpr size_t kBufferSize = 8192;
    explicit FileWriter(std::unique_ptr<TerminatingWriter> inner);
    FileWriter(FileWriter&&) noexcept = default;
    FileWriter& operator=(FileWriter&&) noexcept = default;

    IoResult<void> write_all(const uint8_t* data, size_t len) override;
    using common::Writer::write_all;
    IoResult<void> flush() override;
    IoResult<void> terminate() override;
    // The inner writer; the buffer must be empty (nothing written yet).
    std::unique_ptr<TerminatingWriter> into_inner();

private:
    IoResult<void> drain();
    std::vector<uint8_t> buf_;
    std::unique_ptr<TerminatingWriter> inner_;
};

struct LockRecord {
    std::string filepath;
    bool is_blocking = false;
};
const LockRecord& WRITER_LOCK();
const LockRecord& META_LOCK();

// Holds a lock file's lock while it lives.
class LockGuard {
public:
    // `held` keeps the lock; letting go of it releases the lock.
    LockGuard(std::shared_ptr<void> held, std::string path);
    LockGuard(LockGuard&&) noexcept;
    LockGuard& operator=(LockGuard&&) noexcept;
    ~LockGuard();
    const std::string& path() const { return path_; }

private:
    std::shared_ptr<void> lock_;
    std::string path_;
};

using WatchCallback = std::function<void()>;
// Keeps its callback subscribed while any copy of it lives.
class WatchHandle {
public:
    WatchHandle() = default;
    explicit WatchHandle(std::shared_ptr<WatchCallback> cb) : cb_(std::move(cb)) {}

private:
    std::shared_ptr<WatchCallback> cb_;
};

// Weak references to callbacks; a broadcast calls the live ones on a thread of its own.
class WatchCallbackList {
public:
    WatchHandle subscribe(WatchCallback callback);
    FutureResult<void> broadcast();

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<WatchCallback>> callbacks_;
};

class Directory {
public:
    virtual ~Directory() = default;
    virtual std::unique_ptr<Directory> box_clone() const = 0;
    virtual std::string debug_text() const = 0;

    virtual vellora::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        const std::string& path) const = 0;
    // By default the whole file of `get_file_handle`.
    virtual vellora::Result<FileSlice, OpenReadError> open_read(const std::string& path) const;
    virtual vellora::Result<void, DeleteError> delete_file(const std::string& path) const = 0;
    virtual vellora::Result<bool, OpenReadError> exists(const std::string& path) const = 0;
    virtual vellora::Result<FileWriter, OpenWriteError> open_write(const std::string& path) const = 0;
    virtual vellora::Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& path) const = 0;
    virtual IoResult<void> atomic_write(const std::string& path, Bytes data) const = 0;
    virtual IoResult<void> sync_directory() const = 0;
    virtual vellora::Result<LockGuard, LockError> acquire_lock(const LockRecord& lock) const = 0;
    virtual LumidexResult<WatchHandle> watch(WatchCallback callback) const = 0;
};

}  // namespace lumidex
