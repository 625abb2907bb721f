/*
 * Builds random texts by drawing each character separately from a fixed alphabet with libsodium.
 */
#include "vellora_core/file_server/random_text.h"

#include <sodium.h>

#include <stdexcept>

namespace vellora::core::file_server {

namespace {

std::string draw(std::string_view alphabet, std::size_t n) {
    // sodium_init returns 1 when it has already run, so calling it before each draw is fine; only
    // a negative result means failure.
    if (sodium_init() < 0) throw std::runtime_error("the secure random generator is not available");
    std::string out(n, '\0');
    for (char& c : out) c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return out;
}

}  // namespace

std::string random_alphanumeric(std::size_t n) {
    return draw("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n);
}

std::string random_hex(std::size_t n) { return draw("0123456789abcdef", n); }

}  // namespace vellora::core::file_server
