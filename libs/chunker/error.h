// The chunker's error: how a cut, a descriptor or a sealed object failed.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vellora::chunker {

enum class ErrorKind : std::uint8_t {
    UnsupportedEncryption,
    UnsupportedWeakChecksum,
    UnsupportedChecksum,
    Aead,
    Io,
    FileChanged,
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    // The field text of the three unsupported kinds.
    std::string payload;
    // Io: the operating system's error, and an own text where the failure is
    // about the data (a short object, a block that does not verify).
    std::error_code io;
    std::string io_text;

    static Error unsupported(ErrorKind kind, std::string field) { return {kind, std::move(field), {}, {}}; }
    static Error aead() { return {ErrorKind::Aead, {}, {}, {}}; }
    static Error from_io(std::error_code ec) { return {ErrorKind::Io, {}, ec, {}}; }
    static Error io_with(std::errc code, std::string text) {
        return {ErrorKind::Io, {}, std::make_error_code(code), std::move(text)};
    }
    static Error file_changed() { return {ErrorKind::FileChanged, {}, {}, {}}; }

    std::string text() const;
    // Variant name with its payload, as logs show it.
    std::string debug() const;
};

// The fixed text of a failed seal or open.
inline constexpr const char* kAeadText = "Authenticated encryption failed";

}  // namespace vellora::chunker
