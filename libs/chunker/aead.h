// Sealing and opening stored objects. An object is the ciphertext, the
// 16-byte tag and the nonce, in that order; kind 2 is ChaCha20-Poly1305 with
// a 12-byte nonce, kind 3 XChaCha20-Poly1305 with a 24-byte nonce. The key is
// the 32 bytes of the object's secret as they are; there is no associated data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "libs/chunker/checksum.h"
#include "libs/chunker/error.h"
#include "platform/file_system.h"

namespace vellora::chunker {

std::size_t nonce_size(std::uint8_t kind);
std::size_t tag_size(std::uint8_t kind);

// A key that is not 32 bytes is refused (Aead); nothing is sealed or opened.
Result<void, Error> seal_in_place(std::uint8_t kind, std::span<const std::uint8_t> key, std::vector<std::uint8_t>& buffer);
Result<void, Error> open_in_place(std::uint8_t kind, std::span<const std::uint8_t> key, std::vector<std::uint8_t>& buffer);

// Seals one object in pieces, each in place, so a caller can seal bytes while
// they are still in cache; finish() appends the tag and the nonce. The object
// is the same as seal_in_place's for the same nonce.
class Sealer {
public:
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    // A key that is not 32 bytes or an unknown kind is refused (Aead).
    static Result<Sealer, Error> start(std::uint8_t kind, std::span<const std::uint8_t> key);
    Sealer(Sealer&& other) noexcept;
    Result<void, Error> update(std::uint8_t* data, std::size_t n);
    Result<void, Error> finish(std::vector<std::uint8_t>& out);

private:
    Sealer() = default;
    void* ctx_ = nullptr;
    std::uint8_t kind_ = 0;
    std::uint8_t nonce_[24] = {};
};

// Where plain or sealed bytes come from and go to.
class Reader {
public:
    virtual ~Reader() = default;
    // 0 at the end.
    virtual Result<std::size_t, std::error_code> read(std::uint8_t* out, std::size_t n) = 0;
};
class Writer {
public:
    virtual ~Writer() = default;
    virtual Result<void, std::error_code> write_all(const std::uint8_t* data, std::size_t n) = 0;
};

class SpanReader final : public Reader {
public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t, std::error_code> read(std::uint8_t* out, std::size_t n) override;
    std::size_t remaining() const { return bytes_.size() - at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};
// Positioned reads and writes on a descriptor the caller owns, through `files`.
class FdReader final : public Reader {
public:
    FdReader(platform::FileSystem& files, int fd, std::uint64_t offset) : files_(files), fd_(fd), offset_(offset) {}
    Result<std::size_t, std::error_code> read(std::uint8_t* out, std::size_t n) override;

private:
    platform::FileSystem& files_;
    int fd_;
    std::uint64_t offset_;
};
class FdWriter final : public Writer {
public:
    FdWriter(platform::FileSystem& files, int fd, std::uint64_t offset) : files_(files), fd_(fd), offset_(offset) {}
    Result<void, std::error_code> write_all(const std::uint8_t* data, std::size_t n) override;

private:
    platform::FileSystem& files_;
    int fd_;
    std::uint64_t offset_;
};
class VectorWriter final : public Writer {
public:
    explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    Result<void, std::error_code> write_all(const std::uint8_t* data, std::size_t n) override;

private:
    std::vector<std::uint8_t>& out_;
};

// Reads up to `size` plain bytes (fewer when the reader ends), seals them and
// appends the object to `out`.
Result<void, Error> encrypt(const ChunkerOptions& options, Reader& reader, std::vector<std::uint8_t>& out,
                            std::uint64_t size, std::span<const std::uint8_t> key);
// Reads up to `size` plain bytes into `out` and seals them there in pieces,
// hashing each piece while it is in cache: false (and `out` cleared) when
// fewer bytes came or their SHA-256 is not `sha256_hex`, so nothing sealed
// from other bytes leaves.
Result<bool, Error> read_checked_sealed(std::uint8_t kind, Reader& reader, std::uint64_t size,
                                        std::string_view sha256_hex, std::span<const std::uint8_t> key,
                                        std::vector<std::uint8_t>& out);
// What the cut keeps of a block's plain bytes so that a later read of them is
// checked without a third SHA-256 pass: their Poly1305 tag under a one-time
// key from the secure generator. Neither leaves the process, so bytes read
// later that are not the cut's match the tag only by a chance of about 2^-86
// for a 2 MiB block (Poly1305's bound: 8 per 16 bytes in 2^106).
struct PlainCheck {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> tag{};
};

// Takes a PlainCheck over bytes given in pieces; throws std::bad_alloc when
// OpenSSL cannot start it.
class PlainMac {
public:
    PlainMac();  // under a fresh key
    explicit PlainMac(const std::array<std::uint8_t, 32>& key);
    ~PlainMac();
    PlainMac(const PlainMac&) = delete;
    PlainMac& operator=(const PlainMac&) = delete;
    void update(const std::uint8_t* data, std::size_t n);
    PlainCheck finish();

private:
    void* ctx_ = nullptr;
    std::array<std::uint8_t, 32> key_{};
};

// read_checked_sealed for a block whose check the cut took.
Result<bool, Error> read_checked_sealed(std::uint8_t kind, Reader& reader, std::uint64_t size,
                                        const PlainCheck& check, std::span<const std::uint8_t> key,
                                        std::vector<std::uint8_t>& out);
// Reads one object (exactly size + tag + nonce bytes; the whole reader when
// `size` is 0), opens it and writes the plain content to `out`.
Result<void, Error> decrypt(const ChunkerOptions& options, Reader& reader, Writer& out, std::uint64_t size,
                            std::span<const std::uint8_t> key);

}  // namespace vellora::chunker
