/*
 * Turns plain bytes into stored objects and back. Sealing goes through Sealer: start draws the
 * nonce and sets up the OpenSSL context, update encrypts in place, and finish appends the trailer
 * and ends the context. Opening is one libsodium call over the whole object, so content is handed
 * on only after its tag has matched. encrypt and decrypt put a Reader or Writer around these
 * steps, while both read_checked_sealed overloads share a loop that digests each plain piece just
 * before the cipher overwrites it.
 */
#include "libs/chunker/aead.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>

namespace vellora::chunker {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kTagSize = 16;

// The static local runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already initialised, so any result from 0 up counts as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The key's copy for one operation, wiped however the operation ends.
struct KeyHolder {
    std::array<unsigned char, kKeySize> bytes{};
    // The copy has no bound of its own: start and open_in_place check for 32 bytes before they
    // build a holder, and a longer span would run past the array.
    explicit KeyHolder(std::span<const std::uint8_t> key) { std::copy(key.begin(), key.end(), bytes.begin()); }
    // sodium_memzero is used because a compiler may drop a plain memset on an object that is about
    // to die.
    ~KeyHolder() { sodium_memzero(bytes.data(), bytes.size()); }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
};

}  // namespace

// Every kind but 2 gets 24 here, unknown ones included, so this does not validate the kind; start
// and open_in_place do that themselves.
std::size_t nonce_size(std::uint8_t kind) { return kind == 2 ? 12 : 24; }
std::size_t tag_size(std::uint8_t) { return kTagSize; }

Sealer::~Sealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Ownership of the context moves and the source is nulled, so just one destructor frees it. A
// moved-from Sealer answers update and finish with an Aead error.
Sealer::Sealer(Sealer&& other) noexcept : ctx_(other.ctx_), kind_(other.kind_) {
    std::copy(std::begin(other.nonce_), std::end(other.nonce_), nonce_);
    other.ctx_ = nullptr;
}

// OpenSSL's ChaCha20-Poly1305 is the faster one here; the extended nonce is
// the same construction as libsodium's: the HChaCha20 subkey of the nonce's
// first 16 bytes, with four zero bytes and the last 8 as the nonce.
Result<Sealer, Error> Sealer::start(std::uint8_t kind, std::span<const std::uint8_t> key) {
    if (key.size() != kKeySize || (kind != 2 && kind != 3) || !sodium_ready()) return err(Error::aead());
    Sealer s;
    s.kind_ = kind;
    // Each start draws a new nonce, because two objects under the same key and nonce would share a
    // keystream. For kind 2 only the first 12 bytes are filled and used.
    randombytes_buf(s.nonce_, nonce_size(kind));
    KeyHolder k(key);
    // Begins as the plain key, which is what kind 2 encrypts with; kind 3 overwrites it with the
    // derived subkey.
    KeyHolder sub(key);
    unsigned char iv[12] = {};
    if (kind == 3) {
        crypto_core_hchacha20(sub.bytes.data(), s.nonce_, k.bytes.data(), nullptr);
        std::copy(s.nonce_ + 16, s.nonce_ + 24, iv + 4);
    } else {
        std::copy(s.nonce_, s.nonce_ + 12, iv);
    }
    auto* c = EVP_CIPHER_CTX_new();
    // Stored before the check so that the destructor of `s` frees the context on the error return.
    s.ctx_ = c;
    if (!c || EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, sub.bytes.data(), iv) != 1)
        return err(Error::aead());
    return s;
}

Result<void, Error> Sealer::update(std::uint8_t* data, std::size_t n) {
    auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
    if (!c) return err(Error::aead());
    while (n > 0) {
        // OpenSSL takes the length as an int, so a large input goes in steps of at most 1 GiB: 2.5
        // GiB is sent as 1, 1 and 0.5. A stream cipher gives out as many bytes as it takes in,
        // hence the test of `out` against `take`.
        const int take = static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30));
        int out = 0;
        if (EVP_EncryptUpdate(c, data, &out, data, take) != 1 || out != take) return err(Error::aead());
        data += take;
        n -= static_cast<std::size_t>(take);
    }
    return {};
}

// `out` may be the very vector whose bytes were passed to update. It is touched only after the tag
// has been obtained, so a failure here leaves it as it was.
Result<void, Error> Sealer::finish(std::vector<std::uint8_t>& out) {
    auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
    if (!c) return err(Error::aead());
    unsigned char tail[16];
    int len = 0;
    unsigned char tag[kTagSize];
    // The tag can be read only after the final call, and that call has no bytes left to deliver
    // since the cipher holds none back.
    if (EVP_EncryptFinal_ex(c, tail, &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
        return err(Error::aead());
    EVP_CIPHER_CTX_free(c);
    // Nulling the pointer makes a later update or finish fail with Aead and keeps the destructor
    // from freeing the context twice.
    ctx_ = nullptr;
    out.insert(out.end(), tag, tag + kTagSize);
    out.insert(out.end(), nonce_, nonce_ + nonce_size(kind_));
    return {};
}

Result<void, Error> seal_in_place(std::uint8_t kind, std::span<const std::uint8_t> key, std::vector<std::uint8_t>& buffer) {
    auto sealer = Sealer::start(kind, key);
    if (!sealer.ok()) return err(sealer.error());
    const std::size_t n = buffer.size();
    // Room for the trailer is made while the buffer still holds plain bytes, so finish appends
    // without reallocating. Ten bytes of kind 3 need 10 + 16 + 24 = 50.
    buffer.reserve(n + kTagSize + nonce_size(kind));
    if (!sealer->update(buffer.data(), n).ok() || !sealer->finish(buffer).ok()) {
        // After a failure part of the buffer may still be plain, so it is wiped before it is
        // cleared. A refusal by start, in contrast, returns with the buffer untouched.
        sodium_memzero(buffer.data(), buffer.size());
        buffer.clear();
        return err(Error::aead());
    }
    return {};
}

Result<void, Error> open_in_place(std::uint8_t kind, std::span<const std::uint8_t> key, std::vector<std::uint8_t>& buffer) {
    if (key.size() != kKeySize || (kind != 2 && kind != 3) || !sodium_ready()) return err(Error::aead());
    const std::size_t ns = nonce_size(kind);
    // Must come before the subtraction below, which is unsigned and would wrap. An object of
    // exactly 40 bytes for kind 3, or 28 for kind 2, passes and holds empty content.
    if (buffer.size() < kTagSize + ns) return err(Error::aead());
    KeyHolder k(key);
    // A 50-byte object of kind 3 gives n = 10, with the tag at offset 10 and the nonce at offset
    // 26.
    const std::size_t n = buffer.size() - kTagSize - ns;
    const unsigned char* tag = buffer.data() + n;
    const unsigned char* nonce = tag + kTagSize;
    const int rc = kind == 3 ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                                   buffer.data(), nullptr, buffer.data(), n, tag, nullptr, 0, nonce, k.bytes.data())
                             : crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                                   buffer.data(), nullptr, buffer.data(), n, tag, nullptr, 0, nonce, k.bytes.data());
    if (rc != 0) return err(Error::aead());
    // Cuts off tag and nonce, leaving the plain bytes that were decrypted over the ciphertext.
    buffer.resize(n);
    return {};
}

Result<std::size_t, std::error_code> SpanReader::read(std::uint8_t* out, std::size_t n) {
    // Once `at_` reaches the end, `take` is 0, which is the Reader's sign for the end.
    const std::size_t take = std::min(n, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, take, out);
    at_ += take;
    return take;
}

Result<std::size_t, std::error_code> FdReader::read(std::uint8_t* out, std::size_t n) {
    auto r = files_.read_at(fd_, out, n, offset_);
    if (!r.ok()) return err(r.error());
    // Moves by what was really read, so a short read is continued at the right place by the next
    // call; a failed read leaves the offset alone.
    offset_ += *r;
    return *r;
}

Result<void, std::error_code> FdWriter::write_all(const std::uint8_t* data, std::size_t n) {
    if (auto w = platform::write_all_at(files_, fd_, std::string_view(reinterpret_cast<const char*>(data), n), offset_);
        !w.ok())
        return err(w.error());
    // Advanced only after the whole range was written, so after a failure the offset still points
    // at the start of that range.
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
    // With the trailer's room reserved here, the reserve in seal_in_place has nothing to do and
    // the plain bytes stay in one allocation.
    buf.reserve(size + kTagSize + nonce_size(options.encryption));
    buf.resize(size);
    std::size_t got = 0;
    while (got < size) {
        auto r = reader.read(buf.data() + got, size - got);
        if (!r.ok()) return err(Error::from_io(r.error()));
        // An early end is accepted: a reader with 10 bytes and a `size` of 2097152 yields the
        // object of those 10 bytes.
        if (*r == 0) break;
        got += *r;
    }
    buf.resize(got);
    VL_TRY(seal_in_place(options.encryption, key, buf));
    // Sealing happens in a buffer of its own, so `out` keeps its earlier content and gains an
    // object only on success.
    out.insert(out.end(), buf.begin(), buf.end());
    return {};
}

namespace {

// The read-and-seal loop of both checks: `feed` sees each piece before it is
// sealed, `same` says at the end whether the bytes are the cut's.
template <typename Feed, typename Same>
Result<bool, Error> read_sealed_checked_by(std::uint8_t kind, Reader& reader, std::uint64_t size,
                                          std::span<const std::uint8_t> key, std::vector<std::uint8_t>& out,
                                          Feed&& feed, Same&& same) {
    // A piece that stays in the core's cache between the read, the check and the cipher.
    constexpr std::size_t kPiece = 256 * 1024;
    out.clear();
    VL_TRY_ASSIGN(Sealer sealer, Sealer::start(kind, key));
    // One allocation holds the whole object, so growing `out` piece by piece neither moves nor
    // copies what is already there.
    out.reserve(size + kTagSize + nonce_size(kind));
    bool ended = false;
    while (out.size() < size && !ended) {
        const std::size_t at = out.size();
        // A size of 700001 is handled as 262144, 262144 and 175713 bytes. With size 0 the loop
        // does not run and the check is made over no bytes.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        out.resize(at + want);
        std::size_t got = 0;
        while (got < want) {
            auto r = reader.read(out.data() + at + got, want - got);
            if (!r.ok()) {
                // Here `out` holds sealed earlier pieces followed by plain bytes of the current
                // one, so it is wiped as well as cleared.
                sodium_memzero(out.data(), out.size());
                out.clear();
                return err(Error::from_io(r.error()));
            }
            if (*r == 0) {
                ended = true;
                break;
            }
            got += *r;
        }
        // Drops the part the reader did not fill, so that the final size comparison counts only
        // real bytes.
        out.resize(at + got);
        // Has to precede update, which replaces these plain bytes with ciphertext.
        feed(out.data() + at, got);
        VL_TRY(sealer.update(out.data() + at, got));
    }
    // The size is compared first, so `same` is not asked about a short read. On refusal finish is
    // not called, and no tag is made for the wrong bytes.
    if (out.size() != size || !same()) {
        out.clear();
        return false;
    }
    VL_TRY(sealer.finish(out));
    return true;
}

struct PlainMacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};

EVP_MAC* poly1305_mac() {
    // Fetched once and shared by all PlainMac contexts. If the fetch fails, null is kept for the
    // rest of the process and both constructors throw.
    static const std::unique_ptr<EVP_MAC, PlainMacFree> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    return mac.get();
}

}  // namespace

PlainMac::PlainMac() {
    if (!sodium_ready()) throw std::bad_alloc();
    randombytes_buf(key_.data(), key_.size());
    auto* c = poly1305_mac() ? EVP_MAC_CTX_new(poly1305_mac()) : nullptr;
    ctx_ = c;
    if (!c || EVP_MAC_init(c, key_.data(), key_.size(), nullptr) != 1) {
        // A constructor that throws does not get its destructor run, so the context is freed here;
        // freeing null is allowed.
        EVP_MAC_CTX_free(c);
        throw std::bad_alloc();
    }
}

// Takes the key of an earlier check, so that the same bytes give the same tag again.
PlainMac::PlainMac(const std::array<std::uint8_t, 32>& key) : key_(key) {
    auto* c = poly1305_mac() ? EVP_MAC_CTX_new(poly1305_mac()) : nullptr;
    ctx_ = c;
    if (!c || EVP_MAC_init(c, key_.data(), key_.size(), nullptr) != 1) {
        EVP_MAC_CTX_free(c);
        throw std::bad_alloc();
    }
}

PlainMac::~PlainMac() {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
    sodium_memzero(key_.data(), key_.size());
}

void PlainMac::update(const std::uint8_t* data, std::size_t n) {
    if (EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data, n) != 1) throw std::bad_alloc();
}

PlainCheck PlainMac::finish() {
    PlainCheck c;
    // The key goes along with the tag, because whoever compares later needs it to recompute the
    // tag.
    c.key = key_;
    std::size_t len = 0;
    if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), c.tag.data(), &len, c.tag.size()) != 1 || len != c.tag.size())
        throw std::bad_alloc();
    return c;
}

Result<bool, Error> read_checked_sealed(std::uint8_t kind, Reader& reader, std::uint64_t size,
                                        std::string_view sha256_hex, std::span<const std::uint8_t> key,
                                        std::vector<std::uint8_t>& out) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Declared before the first return, so the digest context is freed on every path and outlives
    // both lambdas.
    struct MdFree {
        EVP_MD_CTX* c;
        ~MdFree() { EVP_MD_CTX_free(c); }
    } md_free{md};
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) return err(Error::aead());
    return read_sealed_checked_by(
        kind, reader, size, key, out, [&](const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(md, p, n); },
        [&] {
            unsigned char d[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_DigestFinal_ex(md, d, &len);
            static const char* hex = "0123456789abcdef";
            // The length test guards the indexing below: SHA-256 gives 32 bytes, so 64 characters
            // are needed. Byte 0xaf must appear as "af"; uppercase digits do not match.
            bool same = sha256_hex.size() == 2 * len;
            for (unsigned i = 0; same && i < len; ++i)
                same = sha256_hex[2 * i] == hex[d[i] >> 4] && sha256_hex[2 * i + 1] == hex[d[i] & 15];
            return same;
        });
}

Result<bool, Error> read_checked_sealed(std::uint8_t kind, Reader& reader, std::uint64_t size,
                                        const PlainCheck& check, std::span<const std::uint8_t> key,
                                        std::vector<std::uint8_t>& out) {
    // The optional lets the constructor's exception be caught and turned into an error here, while
    // the object lives on past the try block for the lambdas.
    std::optional<PlainMac> mac;
    try {
        mac.emplace(check.key);
    } catch (const std::bad_alloc&) {
        return err(Error::aead());
    }
    return read_sealed_checked_by(
        kind, reader, size, key, out, [&](const std::uint8_t* p, std::size_t n) { mac->update(p, n); },
        [&] {
            const PlainCheck now = mac->finish();
            return sodium_memcmp(now.tag.data(), check.tag.data(), check.tag.size()) == 0;
        });
}

Result<void, Error> decrypt(const ChunkerOptions& options, Reader& reader, Writer& out, std::uint64_t size,
                            std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> buf;
    if (size > 0) {
        // For size 100 and kind 3 this is 140 bytes. Nothing beyond them is read, so the reader is
        // left at whatever follows the object.
        const std::size_t want = size + kTagSize + nonce_size(options.encryption);
        buf.resize(want);
        std::size_t got = 0;
        while (got < want) {
            auto r = reader.read(buf.data() + got, want - got);
            if (!r.ok()) return err(Error::from_io(r.error()));
            // An object cut short is reported as Io, not as Aead, because it is noticed before any
            // opening is tried.
            if (*r == 0) return err(Error::io_with(std::errc::io_error, "failed to fill whole buffer"));
            got += *r;
        }
    } else {
        // Size 0 means the length is not known, not that the content is empty: everything up to
        // the reader's end is taken as one object.
        std::uint8_t chunk[65536];
        while (true) {
            auto r = reader.read(chunk, sizeof chunk);
            if (!r.ok()) return err(Error::from_io(r.error()));
            if (*r == 0) break;
            buf.insert(buf.end(), chunk, chunk + *r);
        }
    }
    // Runs before the writer is touched, so a refused object writes nothing.
    VL_TRY(open_in_place(options.encryption, key, buf));
    if (auto w = out.write_all(buf.data(), buf.size()); !w.ok()) return err(Error::from_io(w.error()));
    return {};
}

}  // namespace vellora::chunker
