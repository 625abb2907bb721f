#include "libs/media/byte_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vellora::media {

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
    if (n > std::numeric_limits<std::uint64_t>::max() - p || p + n > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return err(IoError{IoKind::InvalidInput, "invalid seek to a negative or overflowing position"});
    return seek(p + n);
}

Result<std::size_t, IoError> MemReader::read_some(std::uint8_t* out, std::size_t n) {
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

Result<FileReader, IoError> FileReader::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(IoError::from_errno(errno));
    return FileReader(fd);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t, IoError> FileReader::read_some(std::uint8_t* out, std::size_t n) {
    for (;;) {
        ssize_t r = ::pread(fd_, out, n, off_t(pos_));
        if (r >= 0) {
            pos_ += std::uint64_t(r);
            return std::size_t(r);
        }
        if (errno != EINTR) return err(IoError::from_errno(errno));
    }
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

Result<std::vector<std::uint8_t>, IoError> read_file(const std::string& path) {
    auto f = FileReader::open(path);
    if (!f) return err(std::move(f).error());
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        auto r = f->read_some(buf, sizeof buf);
        if (!r) return err(std::move(r).error());
        if (*r == 0) break;
        out.insert(out.end(), buf, buf + *r);
    }
    return out;
}

}  // namespace vellora::media
