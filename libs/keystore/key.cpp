/*
 * Supplies the 32-byte key for the key store, and seals and opens its data with libsodium. A
 * KeySetting holds either a key parsed from hex or just the choice of the built-in one, which
 * build() then works out afresh. The caller passes the built key to encrypt() or decrypt(), which
 * wipe it, so each of these calls needs a new build().
 */
#include "libs/keystore/key.h"

#include <sodium.h>

#include <cstring>

#include "base/hex.h"

namespace vellora::keystore {

namespace {

// Ingredients of the built-in key; the key itself is never stored whole.
constexpr uint64_t kSeed = 0x6a09e667f3bcc908ull;
constexpr uint8_t kTable[96] = {
    0x3c, 0x6e, 0xf3, 0x72, 0xfe, 0x94, 0xf8, 0x2b, 0xa5, 0x4f, 0xf5, 0x3a, 0x5f, 0x1d, 0x36, 0xf1,
    0x51, 0x0e, 0x52, 0x7f, 0xad, 0xe6, 0x82, 0xd1, 0x9b, 0x05, 0x68, 0x8c, 0x2b, 0x3e, 0x6c, 0x1f,
    0x1f, 0x83, 0xd9, 0xab, 0xfb, 0x41, 0xbd, 0x6b, 0x5b, 0xe0, 0xcd, 0x19, 0x13, 0x7e, 0x21, 0x79,
    0xcb, 0xbb, 0x9d, 0x5d, 0xc1, 0x05, 0x9e, 0xd8, 0x62, 0x9a, 0x29, 0x2a, 0x36, 0x7c, 0xd5, 0x07,
    0x91, 0x59, 0x01, 0x5a, 0x30, 0x70, 0xdd, 0x17, 0x15, 0x2f, 0xec, 0xd8, 0xf7, 0x0e, 0x59, 0x39,
    0x67, 0x33, 0x26, 0x67, 0xff, 0xc0, 0x0b, 0x31, 0x8e, 0xb4, 0x4a, 0x87, 0x68, 0x58, 0x15, 0x11,
};
constexpr uint64_t kMasks[4] = {0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull, 0x9f2c1a7d3e5b8c61ull,
                                0x2d4f8e1b6a3c9d05ull};

// r must lie between 1 and 63; 0 would shift by 64, which is undefined.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

}  // namespace

std::string KeystoreError::message() const {
    switch (kind) {
        case KeystoreErrorKind::Io: return detail;
        case KeystoreErrorKind::Json: return "Invalid json data: " + detail;
        case KeystoreErrorKind::Encrypt: return "Encryption error";
        // The cipher kinds add no detail, so a wrong key and damaged data read the same.
        case KeystoreErrorKind::Decrypt: return "Decryption error";
    }
    return "";
}

std::string KeystoreError::debug() const {
    switch (kind) {
        case KeystoreErrorKind::Io: return "Io(" + detail + ")";
        case KeystoreErrorKind::Json: return "Json(" + detail + ")";
        case KeystoreErrorKind::Encrypt: return "Encrypt";
        case KeystoreErrorKind::Decrypt: return "Decrypt";
    }
    return "";
}

// Uses nothing but constants, so each run yields the same key. A change that alters the result
// leaves stores sealed with the old key unreadable.
void build_key(std::span<uint8_t, kKeyLen> out) {
    uint64_t x = kSeed;
    x ^= x >> 29;
    x = rotl(x, 17) + 0x9e3779b97f4a7c15ull;
    x ^= rotl(x, 41) ^ (x << 7);
    x += 0xbf58476d1ce4e5b9ull;
    x ^= x >> 31;
    // The remainder is taken by 96 - 32 + 1 = 65, giving offsets 0 to 64; at 64 the last byte read
    // is 64 + 31 = 95, the table's end.
    auto offset = static_cast<size_t>(static_cast<uint16_t>(x) % (sizeof kTable - kKeyLen + 1));
    for (size_t lane = 0; lane < 4; ++lane)
        for (size_t b = 0; b < 8; ++b)
            out[lane * 8 + b] =
                static_cast<uint8_t>(kTable[offset + lane * 8 + b] ^ static_cast<uint8_t>(kMasks[lane] >> (8 * b)));
}

void zeroize_key(std::span<uint8_t, kKeyLen> key) { sodium_memzero(key.data(), key.size()); }

std::optional<KeySetting> KeySetting::from_hex(std::string_view hex) {
    if (hex.size() != 2 * kKeyLen) return std::nullopt;
    KeySetting k;
    for (size_t i = 0; i < kKeyLen; ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The digits 1 and f give 1 * 16 + 15 = 31.
        k.bytes_[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    k.custom_ = true;
    return k;
}

// A value that is set but malformed gives none and does not fall back to the built-in key.
std::optional<KeySetting> KeySetting::from_setting(const std::optional<std::string>& value) {
    if (!value) return builtin();
    return from_hex(*value);
}

// A plain memset just before destruction may be optimised away; sodium_memzero is not.
KeySetting::~KeySetting() { sodium_memzero(bytes_.data(), bytes_.size()); }

void KeySetting::build(std::span<uint8_t, kKeyLen> out) const {
    if (custom_)
        std::memcpy(out.data(), bytes_.data(), kKeyLen);
    else
        build_key(out);
}

Result<std::string, KeystoreError> decrypt(std::span<uint8_t> key, std::span<const uint8_t> data) {
    struct Clear {
        std::span<uint8_t> k;
        ~Clear() { sodium_memzero(k.data(), k.size()); }
    } clear{key};
    // The length is tested before the subtractions below, which would wrap for fewer than 28
    // bytes. sodium_init() returns 1 when it has already run, so only a negative value is a
    // failure.
    if (key.size() != kKeyLen || data.size() < kNonceLen + kTagLen || sodium_init() < 0)
        return err(KeystoreError{KeystoreErrorKind::Decrypt, {}});
    // The nonce stands last, behind ciphertext and tag: of 38 bytes, 26 are sealed, and 10 of
    // these are plaintext.
    const uint8_t* nonce = data.data() + data.size() - kNonceLen;
    size_t sealed_len = data.size() - kNonceLen;
    std::string plain(sealed_len - kTagLen, '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &plain_len, nullptr,
                                                  data.data(), sealed_len, nullptr, 0, nonce, key.data()) != 0)
        return err(KeystoreError{KeystoreErrorKind::Decrypt, {}});
    plain.resize(plain_len);
    return plain;
}

Result<std::string, KeystoreError> encrypt(std::span<uint8_t> key, std::string_view plaintext) {
    struct Clear {
        std::span<uint8_t> k;
        ~Clear() { sodium_memzero(k.data(), k.size()); }
    } clear{key};
    if (key.size() != kKeyLen || sodium_init() < 0) return err(KeystoreError{KeystoreErrorKind::Encrypt, {}});
    std::string out(plaintext.size() + kTagLen + kNonceLen, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* nonce = o + plaintext.size() + kTagLen;
    // Each call needs a fresh nonce, because reusing one under the same key breaks both the
    // secrecy and the tag of this cipher.
    randombytes_buf(nonce, kNonceLen);
    unsigned long long sealed_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(o, &sealed_len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                                                  plaintext.size(), nullptr, 0, nullptr, nonce, key.data()) != 0)
        return err(KeystoreError{KeystoreErrorKind::Encrypt, {}});
    return out;
}

}  // namespace vellora::keystore
