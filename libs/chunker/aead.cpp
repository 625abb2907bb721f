#include "libs/chunker/aead.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vellora::chunker {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kTagSize = 16;

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The key's copy for one operation, wiped however the operation ends.
struct KeyHolder {
    std::array<unsigned char, kKeySize> bytes{};
    explicit KeyHolder(std::span<const std::uint8_t> key) { std::copy(key.begin(), key.end(), bytes.begin()); }
    ~KeyHolder() { sodium_memzero(bytes.data(), bytes.size()); }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
};

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::size_t nonce_size(std::uint8_t kind) { return kind == 2 ? 12 : 24; }
std::size_t tag_size(std::uint8_t) { return kTagSize; }

Result<void, Error> seal_in_place(std::uint8_t kind, std::span<const std::uint8_t> key, std::vector<std::uint8_t>& buffer) {
    if (key.size() != kKeySize || (kind != 2 && kind != 3) || !sodium_ready()) return err(Error::aead());
    KeyHolder k(key);
    const std::size_t n = buffer.size();
    const std::size_t ns = nonce_size(kind);
    buffer.resize(n + kTagSize + ns);
    unsigned char* nonce = buffer.data() + n + kTagSize;
    randombytes_buf(nonce, ns);
    unsigned long long tag_len = 0;
    const int rc = kind == 3 ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                                   buffer.data(), buffer.data() + n, &tag_len, buffer.data(), n, nullptr, 0, nullptr,
                                   nonce, k.bytes.data())
                             : crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                                   buffer.data(), buffer.data() + n, &tag_len, buffer.data(), n, nullptr, 0, nullptr,
                                   nonce, k.bytes.data());
    if (rc != 0) {
        sodium_memzero(buffer.data(), buffer.size());
        buffer.clear();
        return err(Error::aead());
    }
    return {};
}

Result<void, Error> open_in_place(std::uint8_t kind, std::span<const std::uint8_t> key, std::vector<std::uint8_t>& buffer) {
    if (key.size() != kKeySize || (kind != 2 && kind != 3) || !sodium_ready()) return err(Error::aead());
    const std::size_t ns = nonce_size(kind);
    if (buffer.size() < kTagSize + ns) return err(Error::aead());
    KeyHolder k(key);
    const std::size_t n = buffer.size() - kTagSize - ns;
    const unsigned char* tag = buffer.data() + n;
    const unsigned char* nonce = tag + kTagSize;
    const int rc = kind == 3 ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                                   buffer.data(), nullptr, buffer.data(), n, tag, nullptr, 0, nonce, k.bytes.data())
                             : crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                                   buffer.data(), nullptr, buffer.data(), n, tag, nullptr, 0, nonce, k.bytes.data());
    if (rc != 0) return err(Error::aead());
    buffer.resize(n);
    return {};
}

Result<std::size_t, std::error_code> SpanReader::read(std::uint8_t* out, std::size_t n) {
    const std::size_t take = std::min(n, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, take, out);
    at_ += take;
    return take;
}

Result<std::size_t, std::error_code> FdReader::read(std::uint8_t* out, std::size_t n) {
    while (true) {
        const ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset_));
        if (r < 0) {
            if (errno == EINTR) continue;
            return err(last_errno());
        }
        offset_ += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
    }
}

Result<void, std::error_code> FdWriter::write_all(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset_ + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return err(last_errno());
        }
        done += static_cast<std::size_t>(w);
    }
    offset_ += n;
    return {};
}

Result<void, std::error_code> VectorWriter::write_all(const std::uint8_t* data, std::size_t n) {
    out_.insert(out_.end(), data, data + n);
    return {};
}

Result<void, Error> encrypt(const ChunkerOptions& options, Reader& reader, std::vector<std::uint8_t>& out,
                            std::uint64_t size, std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> buf;
    buf.reserve(size + kTagSize + nonce_size(options.encryption));
    buf.resize(size);
    std::size_t got = 0;
    while (got < size) {
        auto r = reader.read(buf.data() + got, size - got);
        if (!r.ok()) return err(Error::from_io(r.error()));
        if (*r == 0) break;
        got += *r;
    }
    buf.resize(got);
    VL_TRY(seal_in_place(options.encryption, key, buf));
    out.insert(out.end(), buf.begin(), buf.end());
    return {};
}

Result<void, Error> decrypt(const ChunkerOptions& options, Reader& reader, Writer& out, std::uint64_t size,
                            std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> buf;
    if (size > 0) {
        const std::size_t want = size + kTagSize + nonce_size(options.encryption);
        buf.resize(want);
        std::size_t got = 0;
        while (got < want) {
            auto r = reader.read(buf.data() + got, want - got);
            if (!r.ok()) return err(Error::from_io(r.error()));
            if (*r == 0) return err(Error::io_with(std::errc::io_error, "failed to fill whole buffer"));
            got += *r;
        }
    } else {
        std::uint8_t chunk[65536];
        while (true) {
            auto r = reader.read(chunk, sizeof chunk);
            if (!r.ok()) return err(Error::from_io(r.error()));
            if (*r == 0) break;
            buf.insert(buf.end(), chunk, chunk + *r);
        }
    }
    VL_TRY(open_in_place(options.encryption, key, buf));
    if (auto w = out.write_all(buf.data(), buf.size()); !w.ok()) return err(Error::from_io(w.error()));
    return {};
}

}  // namespace vellora::chunker
