// Byte sources the readers walk: bytes in memory, or a file read with
// positioned reads through the file-system seam. A buffered reader with an 8192-byte buffer sits in front
// of either where a reader takes its input as a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/media/error.h"
#include "platform/unique_fd.h"

namespace vellora::platform {
class FileSystem;
}  // namespace vellora::platform

namespace vellora::media {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to n bytes; 0 only at the true end of the data.
    virtual Result<std::size_t, IoError> read_some(std::uint8_t* out, std::size_t n) = 0;
    virtual Result<void, IoError> seek(std::uint64_t pos) = 0;
    virtual std::uint64_t position() const = 0;

    // Exactly n bytes (looping over short reads); a true end first is UnexpectedEof.
    Result<void, IoError> read_exact(std::uint8_t* out, std::size_t n);
    // Reads up to n bytes, looping until n or the true end.
    Result<std::size_t, IoError> read_full(std::uint8_t* out, std::size_t n);
    // Moves forward by n bytes (past the end is allowed; the next read then fails).
    Result<void, IoError> skip(std::uint64_t n);
};

class MemReader final : public ByteReader {
public:
    explicit MemReader(std::span<const std::uint8_t> data) : data_(data) {}
    Result<std::size_t, IoError> read_some(std::uint8_t* out, std::size_t n) override;
    Result<void, IoError> seek(std::uint64_t pos) override;
    std::uint64_t position() const override { return pos_; }
    std::uint64_t size() const { return data_.size(); }
    std::span<const std::uint8_t> rest() const;

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
};

// A file opened read-only through `files`, which must outlive the reader;
// closed by the destructor.
class FileReader final : public ByteReader {
public:
    static Result<FileReader, IoError> open(platform::FileSystem& files, const std::string& path);
    FileReader(FileReader&& o) noexcept = default;
    FileReader& operator=(FileReader&&) = delete;
    ~FileReader() override;
    Result<std::size_t, IoError> read_some(std::uint8_t* out, std::size_t n) override;
    Result<void, IoError> seek(std::uint64_t pos) override;
    std::uint64_t position() const override { return pos_; }
    // The file's length now.
    Result<std::uint64_t, IoError> size();

private:
    FileReader(platform::FileSystem& files, platform::UniqueFd fd) : files_(&files), fd_(std::move(fd)) {}
    platform::FileSystem* files_;
    platform::UniqueFd fd_;
    std::uint64_t pos_ = 0;
};

// An 8192-byte read buffer in front of another reader.
class BufReader final : public ByteReader {
public:
    static constexpr std::size_t kCapacity = 8192;
    explicit BufReader(ByteReader& inner) : inner_(inner), buf_(kCapacity) {}
    Result<std::size_t, IoError> read_some(std::uint8_t* out, std::size_t n) override;
    Result<void, IoError> seek(std::uint64_t pos) override;
    std::uint64_t position() const override { return inner_.position() - (len_ - at_); }
    // The next byte without consuming it; false at the end.
    Result<bool, IoError> peek(std::uint8_t& b);
    void consume(std::size_t n) { at_ += n; }

private:
    Result<bool, IoError> fill();
    ByteReader& inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t at_ = 0, len_ = 0;
};

// The whole file in memory, its size reserved against the decode memory
// first (refused beyond it). A WebP file is read only up to the end its RIFF
// header gives: nothing past it is part of the picture.
Result<std::vector<std::uint8_t>, IoError> read_file(platform::FileSystem& files, const std::string& path);

}  // namespace vellora::media
