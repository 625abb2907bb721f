#pragma once

#include <string>

namespace vellora::keystore {

enum class KeystoreErrorKind { Io, Json, Encrypt, Decrypt };

struct KeystoreError {
    KeystoreErrorKind kind;
    std::string detail;  // the I/O or JSON error's text

    std::string message() const;
    std::string debug() const;
};

}  // namespace vellora::keystore
