/*
 * Renders an Error as a readable sentence or as a variant name for logs. Both forms switch on kind
 * and use only the fields that belong to it.
 */
#include "libs/chunker/error.h"

namespace vellora::chunker {

std::string Error::text() const {
    switch (kind) {
        case ErrorKind::UnsupportedEncryption: return "Unsupported encryption: " + payload;
        case ErrorKind::UnsupportedWeakChecksum: return "Unsupported weak checksum: " + payload;
        case ErrorKind::UnsupportedChecksum: return "Unsupported checksum: " + payload;
        case ErrorKind::Aead: return kAeadText;
        // An own text wins over the system message; from_io leaves it empty, so there the error
        // code speaks.
        case ErrorKind::Io: return io_text.empty() ? io.message() : io_text;
        case ErrorKind::FileChanged: return "File changed during chunking";
    }
    // Reached only when kind holds none of the listed values.
    return {};
}

std::string Error::debug() const {
    switch (kind) {
        case ErrorKind::UnsupportedEncryption: return "UnsupportedEncryption(\"" + payload + "\")";
        case ErrorKind::UnsupportedWeakChecksum: return "UnsupportedWeakChecksum(\"" + payload + "\")";
        case ErrorKind::UnsupportedChecksum: return "UnsupportedChecksum(\"" + payload + "\")";
        case ErrorKind::Aead: return "Aead(Error)";
        case ErrorKind::Io: return "Io(" + text() + ")";
        case ErrorKind::FileChanged: return "FileChanged";
    }
    return {};
}

}  // namespace vellora::chunker
