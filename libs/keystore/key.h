// The key store's 32-byte key and the cipher around it (ChaCha20-Poly1305,
// RFC 8439, 12-byte nonce). The built-in key is assembled at run time and is
// only the default of the `keystore_key` setting; neither is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/keystore/keystore_error.h"

namespace vellora::keystore {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

void build_key(std::span<uint8_t, kKeyLen> out);
void zeroize_key(std::span<uint8_t, kKeyLen> key);

// The key in use: the setting's value when set, else the built-in key.
class KeySetting {
public:
    static KeySetting builtin() { return KeySetting(); }
    // 64 hexadecimal digits; none for anything else.
    static std::optional<KeySetting> from_hex(std::string_view hex);
    // The setting's text, or the built-in key when it is unset.
    static std::optional<KeySetting> from_setting(const std::optional<std::string>& value);

    KeySetting(const KeySetting& other) = default;
    KeySetting& operator=(const KeySetting& other) = default;
    ~KeySetting();

    void build(std::span<uint8_t, kKeyLen> out) const;

private:
    KeySetting() = default;
    bool custom_ = false;
    std::array<uint8_t, kKeyLen> bytes_{};
};

// `key` is cleared on every path.
Result<std::string, KeystoreError> decrypt(std::span<uint8_t> key, std::span<const uint8_t> data);
// Ciphertext, tag and nonce; `key` is cleared on every path.
Result<std::string, KeystoreError> encrypt(std::span<uint8_t> key, std::string_view plaintext);

}  // namespace vellora::keystore
