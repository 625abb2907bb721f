/*
 * Loops and bounds checks shared by the byte sources, and a whole-file loader built on them. The
 * base class builds full reads, exact reads and forward skips from the virtual read_some, seek and
 * position, so a source supplies just those three. Each source keeps its own offset, and a seek
 * merely moves it: data is touched by the next read. Errors travel back as IoError values, while
 * the end of the data is a count of 0.
 */
#include "libs/media/byte_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "libs/media/error.h"
#include "platform/decode_budget.h"
#include "platform/file_system.h"
#include "platform/webp_format.h"

namespace vellora::media {

// A result below n means the end was reached. After an error the count is lost, though earlier
// rounds may have filled part of out and moved the position.
Result<std::size_t, IoError> ByteReader::read_full(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = read_some(out + got, n - got);
        if (!r) return err(std::move(r).error());
        if (*r == 0) break;
        got += *r;
    }
    return got;
}

Result<void, IoError> ByteReader::read_exact(std::uint8_t* out, std::size_t n) {
    auto r = read_full(out, n);
    if (!r) return err(std::move(r).error());
    if (*r != n) return err(IoError::eof());
    return {};
}

Result<void, IoError> ByteReader::skip(std::uint64_t n) {
    std::uint64_t p = position();
    // The first test keeps p + n from wrapping: at p = 10, an n of 2^64 - 5 would give 5 and turn
    // the skip into a jump backwards.
    if (n > std::numeric_limits<std::uint64_t>::max() - p || p + n > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return err(IoError{IoKind::InvalidInput, "invalid seek to a negative or overflowing position"});
    return seek(p + n);
}

Result<std::size_t, IoError> MemReader::read_some(std::uint8_t* out, std::size_t n) {
    // seek accepts positions past the end, so this test must come before the unsigned subtraction
    // below.
    if (pos_ >= data_.size()) return std::size_t(0);
    std::size_t k = std::size_t(std::min<std::uint64_t>(n, data_.size() - pos_));
    std::memcpy(out, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

Result<void, IoError> MemReader::seek(std::uint64_t pos) {
    pos_ = pos;
    return {};
}

std::span<const std::uint8_t> MemReader::rest() const {
    if (pos_ >= data_.size()) return {};
    return data_.subspan(std::size_t(pos_));
}

Result<FileReader, IoError> FileReader::open(platform::FileSystem& files, const std::string& path) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(IoError::from_errno(fd.error().value()));
    return FileReader(files, std::move(fd).value());
}

FileReader::~FileReader() {
    if (fd_.valid()) (void)files_->close(std::move(fd_));
}

Result<std::size_t, IoError> FileReader::read_some(std::uint8_t* out, std::size_t n) {
    // The offset is passed with each call and moves on success only, so a failed read leaves
    // position() unchanged.
    auto r = files_->read_at(fd_.get(), out, n, pos_);
    if (!r.ok()) return err(IoError::from_errno(r.error().value()));
    pos_ += r.value();
    return r.value();
}

Result<std::uint64_t, IoError> FileReader::size() {
    auto st = files_->fstat(fd_.get());
    if (!st.ok()) return err(IoError::from_errno(st.error().value()));
    return st->size;
}

Result<void, IoError> FileReader::seek(std::uint64_t pos) {
    if (pos > std::uint64_t(std::numeric_limits<off_t>::max()))
        return err(IoError{IoKind::InvalidInput, "invalid seek to a negative or overflowing position"});
    pos_ = pos;
    return {};
}

Result<bool, IoError> BufReader::fill() {
    if (at_ < len_) return true;
    auto r = inner_.read_some(buf_.data(), buf_.size());
    if (!r) return err(std::move(r).error());
    at_ = 0;
    len_ = *r;
    return len_ > 0;
}

Result<std::size_t, IoError> BufReader::read_some(std::uint8_t* out, std::size_t n) {
    // Large reads bypass the buffer only once it is drained, which keeps bytes in order: with 100
    // bytes buffered, a request for 10000 returns those 100 first.
    if (at_ == len_ && n >= buf_.size()) return inner_.read_some(out, n);
    auto f = fill();
    if (!f) return err(std::move(f).error());
    if (!*f) return std::size_t(0);
    std::size_t k = std::min(n, len_ - at_);
    std::memcpy(out, buf_.data() + at_, k);
    at_ += k;
    return k;
}

Result<void, IoError> BufReader::seek(std::uint64_t pos) {
    // Buffered bytes belong to the old place; left in, they would be served after the seek and
    // skew position().
    at_ = len_ = 0;
    return inner_.seek(pos);
}

Result<bool, IoError> BufReader::peek(std::uint8_t& b) {
    auto f = fill();
    if (!f) return err(std::move(f).error());
    if (!*f) return false;
    b = buf_[at_];
    return true;
}

Result<std::vector<std::uint8_t>, IoError> read_file(platform::FileSystem& files, const std::string& path) {
    auto f = FileReader::open(files, path);
    if (!f) return err(std::move(f).error());
    auto size = f->size();
    if (!size) return err(std::move(size).error());
    std::uint8_t head[12];
    auto head_got = f->read_full(head, std::size_t(std::min<std::uint64_t>(sizeof head, *size)));
    if (!head_got) return err(std::move(head_got).error());
    const std::uint64_t used = platform::webp_data_length(head, *head_got, *size);
    // The bytes are work memory of the decode that reads them: held beside
    // its other buffers, and a file larger than the decode memory is refused
    // unread. What the file gains after this is not read.
    if (!platform::decode_memory().reserve(used))
        return err(IoError{IoKind::Other, image_error::limits().text});
    // At least as long as the header bytes already read, so the copy below fits even when used is
    // smaller.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::uint64_t>(used, *head_got)));
    std::memcpy(out.data(), head, *head_got);
    auto got = f->read_full(out.data() + *head_got, out.size() - *head_got);
    if (!got) return err(std::move(got).error());
    // A file that shrank since size() yields fewer bytes; this drops the unfilled tail.
    out.resize(*head_got + *got);
    return out;
}

}  // namespace vellora::media
