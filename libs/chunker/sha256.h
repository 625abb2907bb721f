// SHA-256 on the CPU's SHA instructions, for the cut: two states can take
// the same bytes in one pass, which shares the message schedule and lets the
// two chains of rounds overlap instead of running one after the other.
// Callers check available() and use OpenSSL where it is false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellora::chunker {

class Sha256 {
public:
    static bool available();

    Sha256() { reset(); }
    void reset();
    void update(const std::uint8_t* data, std::size_t n);
    std::array<std::uint8_t, 32> finish();

    // Feeds the same bytes to both.
    static void update_both(Sha256& a, Sha256& b, const std::uint8_t* data, std::size_t n);

private:
    std::uint32_t h_[8];
    std::uint8_t buf_[64];
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace vellora::chunker
