// Shared immutable byte windows (`OwnedBytes`) and lazily read file ranges
// (`FileSlice`). Slicing never copies; the owner lives while any window does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumidex/common/io_error.h"

namespace vellora::platform {
class FileSystem;
}

namespace lumidex::ownedbytes {

using common::Bytes;
using common::IoResult;

class OwnedBytes {
public:
    OwnedBytes();  // empty
    explicit OwnedBytes(std::vector<uint8_t> bytes);
    // A window on memory kept alive by `owner`.
    OwnedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
        : owner_(std::move(owner)), data_(data), len_(len) {}
    static OwnedBytes empty() { return OwnedBytes(); }

    size_t len() const { return len_; }
    bool is_empty() const { return len_ == 0; }
    const uint8_t* data() const { return data_; }
    Bytes as_slice() const { return {data_, len_}; }

    // Require a <= b <= len (panics otherwise).
    OwnedBytes slice(size_t a, size_t b) const;
    std::pair<OwnedBytes, OwnedBytes> split(size_t n) const;
    void advance(size_t n);

    // Stream reads from the front.
    size_t read(uint8_t* dst, size_t n);
    size_t read_to_end(std::vector<uint8_t>& out);
    // Not enough bytes: copies what remains, empties the window and fails with
    // "failed to fill whole buffer".
    IoResult<void> read_exact(uint8_t* dst, size_t n);

    std::string debug_text() const;

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* data_;
    size_t len_;
};

// A read that has not happened yet: its one step runs on the first `get`,
// on the caller's thread, unless the result was there from the start.
class DeferredRead {
public:
    static DeferredRead ready(IoResult<OwnedBytes> result) {
        DeferredRead d;
        d.result_.emplace(std::move(result));
        return d;
    }
    explicit DeferredRead(std::function<IoResult<OwnedBytes>()> step) : step_(std::move(step)) {}

    bool is_ready() const { return result_.has_value(); }
    IoResult<OwnedBytes> get() {
        if (!result_) {
            result_.emplace(step_());
            step_ = nullptr;
        }
        return *result_;
    }

private:
    DeferredRead() = default;
    std::function<IoResult<OwnedBytes>()> step_;
    std::optional<IoResult<OwnedBytes>> result_;
};

// The interface through which a `FileSlice` reads.
class FileHandle {
public:
    virtual ~FileHandle() = default;
    virtual uint64_t len() const = 0;
    // Requires from <= to <= len (panics otherwise); I/O errors are returned.
    virtual IoResult<OwnedBytes> read_bytes(uint64_t from, uint64_t to) const = 0;
    // The same read, deferred. The handle must outlive the result: callers
    // hold it shared, as `FileSlice` does.
    virtual DeferredRead read_bytes_async(uint64_t from, uint64_t to) const {
        return DeferredRead([this, from, to] { return read_bytes(from, to); });
    }
    virtual std::string debug_text() const = 0;
};

class OwnedBytesHandle final : public FileHandle {
public:
    explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.len(); }
    IoResult<OwnedBytes> read_bytes(uint64_t from, uint64_t to) const override;
    // Memory is already there: the result is complete at once.
    DeferredRead read_bytes_async(uint64_t from, uint64_t to) const override {
        return DeferredRead::ready(read_bytes(from, to));
    }
    std::string debug_text() const override { return bytes_.debug_text(); }

private:
    OwnedBytes bytes_;
};

class FileSlice {
public:
    FileSlice();  // empty
    explicit FileSlice(std::shared_ptr<const FileHandle> handle);
    explicit FileSlice(OwnedBytes bytes);
    explicit FileSlice(std::vector<uint8_t> bytes) : FileSlice(OwnedBytes(std::move(bytes))) {}
    static FileSlice empty() { return FileSlice(); }

    uint64_t len() const { return end_ > start_ ? end_ - start_ : 0; }
    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }

    IoResult<OwnedBytes> read_bytes() const;
    // Fails with "end of requested range exceeds the fileslice length (b > len)"
    // when b > len.
    IoResult<OwnedBytes> read_bytes_range(uint64_t a, uint64_t b) const;
    // Deferred: when first driven, fails with "`to` exceeds the fileslice
    // length" when b > len, else completes with the handle's deferred read.
    DeferredRead read_bytes_range_async(uint64_t a, uint64_t b) const;

    // Relative slicing; out of range panics with the assertion texts.
    FileSlice slice(std::optional<uint64_t> from, std::optional<uint64_t> to) const;
    FileSlice slice_to(uint64_t n) const { return slice(std::nullopt, n); }
    FileSlice slice_from(uint64_t n) const { return slice(n, std::nullopt); }
    FileSlice slice_from_end(uint64_t n) const;
    std::pair<FileSlice, FileSlice> split(uint64_t n) const;
    std::pair<FileSlice, FileSlice> split_from_end(uint64_t n) const;

    std::string debug_text() const;

private:
    FileSlice(std::shared_ptr<const FileHandle> h, uint64_t s, uint64_t e) : handle_(std::move(h)), start_(s), end_(e) {}
    std::shared_ptr<const FileHandle> handle_;
    uint64_t start_;
    uint64_t end_;
};

// A file slice can serve as the handle of another.
class FileSliceHandle final : public FileHandle {
public:
    explicit FileSliceHandle(FileSlice slice) : slice_(std::move(slice)) {}
    uint64_t len() const override { return slice_.len(); }
    IoResult<OwnedBytes> read_bytes(uint64_t from, uint64_t to) const override {
        return slice_.read_bytes_range(from, to);
    }
    DeferredRead read_bytes_async(uint64_t from, uint64_t to) const override {
        return slice_.read_bytes_range_async(from, to);
    }
    std::string debug_text() const override { return slice_.debug_text(); }

private:
    FileSlice slice_;
};

// Maps a whole file read-only through `files`; the mapping is released with its last window.
IoResult<OwnedBytes> mmap_file(vellora::platform::FileSystem& files, const std::string& path);

}  // namespace lumidex::ownedbytes
