/*
 * Hands out windows on shared memory and on ranges of a file handle, so that cutting a piece moves
 * pointers or offsets and leaves the bytes in place. An OwnedBytes keeps its memory alive through
 * a shared owner, such as a vector or a file mapping. A FileSlice holds a handle plus absolute
 * offsets and fetches bytes only when one of its reads is called. Bad bounds panic when slicing,
 * while the ranged FileSlice reads return an error for an end past the slice.
 */
#include "lumidex/ownedbytes/owned_bytes.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"

namespace lumidex::ownedbytes {

using common::panic;

namespace {

// Gives empty windows a non-null data pointer, because an empty vector's data() may be null.
const uint8_t kEmpty[1] = {0};

std::string range_text(uint64_t a, uint64_t b, uint64_t len) {
    return "range " + std::to_string(a) + ".." + std::to_string(b) + " out of range for slice of length " +
           std::to_string(len);
}

}  // namespace

OwnedBytes::OwnedBytes() : data_(kEmpty), len_(0) {}

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
    // The vector moves into shared storage before its pointer is taken, so data_ stays valid
    // however often the window is copied or moved.
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    data_ = owner->empty() ? kEmpty : owner->data();
    len_ = owner->size();
    owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::slice(size_t a, size_t b) const {
    // Refusing a > b also keeps b - a from wrapping; a == b is allowed and gives an empty window.
    if (a > b || b > len_) panic(range_text(a, b, len_));
    return OwnedBytes(owner_, data_ + a, b - a);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t n) const {
    if (n > len_) panic(range_text(0, n, len_));
    return {OwnedBytes(owner_, data_, n), OwnedBytes(owner_, data_ + n, len_ - n)};
}

void OwnedBytes::advance(size_t n) {
    if (n > len_) panic(range_text(n, len_, len_));
    data_ += n;
    len_ -= n;
}

size_t OwnedBytes::read(uint8_t* dst, size_t n) {
    size_t k = n < len_ ? n : len_;
    // memcpy needs valid pointers even for zero bytes, so a zero-length read skips it and dst may
    // then be null.
    if (k) std::memcpy(dst, data_, k);
    data_ += k;
    len_ -= k;
    return k;
}

size_t OwnedBytes::read_to_end(std::vector<uint8_t>& out) {
    size_t k = len_;
    out.insert(out.end(), data_, data_ + len_);
    data_ += len_;
    len_ = 0;
    return k;
}

IoResult<void> OwnedBytes::read_exact(uint8_t* dst, size_t n) {
    if (n > len_) {
        // The remainder is consumed even on failure, so a caller cannot retry on this window with
        // a smaller count.
        read(dst, len_);
        return vellora::err(common::unexpected_eof());
    }
    read(dst, n);
    return {};
}

std::string OwnedBytes::debug_text() const {
    std::string s = "OwnedBytes([";
    size_t shown = len_ <= 10 ? len_ : 10;
    for (size_t i = 0; i < shown; ++i) {
        if (i) s += ", ";
        s += std::to_string(data_[i]);
    }
    s += "], len=" + std::to_string(len_) + ")";
    return s;
}

IoResult<OwnedBytes> OwnedBytesHandle::read_bytes(uint64_t from, uint64_t to) const {
    return bytes_.slice(static_cast<size_t>(from), static_cast<size_t>(to));
}

FileSlice::FileSlice() : FileSlice(OwnedBytes()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : handle_(std::move(handle)), start_(0) {
    // Asks the member, as the parameter has already been moved from. The length is taken once, and
    // later bounds checks use this stored end.
    end_ = handle_->len();
}

FileSlice::FileSlice(OwnedBytes bytes) : FileSlice(std::make_shared<OwnedBytesHandle>(std::move(bytes))) {}

IoResult<OwnedBytes> FileSlice::read_bytes() const { return handle_->read_bytes(start_, end_); }

IoResult<OwnedBytes> FileSlice::read_bytes_range(uint64_t a, uint64_t b) const {
    uint64_t n = len();
    if (b > n) {
        return vellora::err(common::invalid_input("end of requested range exceeds the fileslice length (" +
                                                  std::to_string(b) + " > " + std::to_string(n) + ")"));
    }
    return handle_->read_bytes(start_ + a, start_ + b);
}

DeferredRead FileSlice::read_bytes_range_async(uint64_t a, uint64_t b) const {
    // The handle is held by the step, so the read outlives this slice.
    return DeferredRead([handle = handle_, start = start_, end = end_, a, b]() -> IoResult<OwnedBytes> {
        // Compared as a length, so that start + b cannot wrap past the check.
        if (b > (end > start ? end - start : 0)) return vellora::err(common::invalid_input("`to` exceeds the fileslice length"));
        return handle->read_bytes_async(start + a, start + b).get();
    });
}

FileSlice FileSlice::slice(std::optional<uint64_t> from, std::optional<uint64_t> to) const {
    // Both arguments count from start_, not from each other: slice(2, 5) of 10..20 gives 12..15.
    // The sums are unsigned, so a result below start_ means the addition wrapped.
    uint64_t s = start_ + from.value_or(0);
    if (s > end_ || (from && s < start_)) panic("assertion failed: start <= orig_range.end");
    uint64_t e = to ? start_ + *to : end_;
    if (e < s || (to && e < start_)) panic("assertion failed: end >= start");
    if (e > end_) panic("assertion failed: end <= orig_range.end");
    return FileSlice(handle_, s, e);
}

FileSlice FileSlice::slice_from_end(uint64_t n) const {
    uint64_t l = len();
    if (n > l) panic("assertion failed: start <= orig_range.end");
    return slice(l - n, std::nullopt);
}

std::pair<FileSlice, FileSlice> FileSlice::split(uint64_t n) const {
    FileSlice left = slice(std::nullopt, n);
    FileSlice right = slice(n, std::nullopt);
    return {std::move(left), std::move(right)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(uint64_t n) const {
    uint64_t l = len();
    // Checked before the subtraction, which would otherwise wrap to a huge split point.
    if (n > l) panic("assertion failed: start <= orig_range.end");
    return split(l - n);
}

std::string FileSlice::debug_text() const {
    return "FileSlice(" + handle_->debug_text() + ", " + std::to_string(start_) + ".." + std::to_string(end_) + ")";
}

IoResult<OwnedBytes> mmap_file(vellora::platform::FileSystem& files, const std::string& path) {
    auto io = [](const std::error_code& ec) { return vellora::err(common::IoError::from_errno(ec.value())); };
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return io(fd.error());
    auto st = files.fstat(fd.value().get());
    if (!st.ok()) {
        (void)files.close(std::move(fd).value());
        return io(st.error());
    }
    const auto size = static_cast<size_t>(st.value().size);
    // mmap rejects a length of zero, so an empty file yields an empty window with no mapping.
    if (size == 0) {
        (void)files.close(std::move(fd).value());
        return OwnedBytes();
    }
    // The mapping outlives the descriptor.
    auto mapped = files.map_read_only(fd.value().get(), size);
    (void)files.close(std::move(fd).value());
    // Checked after the close, so the descriptor is given up whether or not the mapping worked.
    if (!mapped.ok()) return io(mapped.error());
    // The pointer is read before the mapping is moved into the window as its owner.
    const auto* data = static_cast<const uint8_t*>(mapped.value().get());
    return OwnedBytes(std::move(mapped).value(), data, size);
}


}  // namespace lumidex::ownedbytes
