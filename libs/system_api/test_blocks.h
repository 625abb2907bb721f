// Clipboard blocks for tests: CF_HDROP lists and DIB blocks built byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellora::system_api::testdata {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// DROPFILES header followed by the names, each 0-terminated, and a final 0.
inline Bytes drop_list(const std::vector<std::u16string>& names, bool wide = true, bool final_zero = true) {
    Bytes b;
    put32(b, 20);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, wide ? 1 : 0);
    auto unit = [&](char16_t u) {
        b.push_back(static_cast<uint8_t>(u & 0xFF));
        if (wide) b.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (const auto& n : names) {
        for (char16_t u : n) unit(u);
        unit(0);
    }
    if (final_zero) unit(0);
    return b;
}

inline Bytes dib_block(size_t header_size, int32_t w, int32_t h, uint16_t bits, uint32_t compression, uint32_t colors,
                const Bytes& pixels) {
    Bytes b(header_size, 0);
    auto at32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    at32(0, static_cast<uint32_t>(header_size));
    at32(4, static_cast<uint32_t>(w));
    at32(8, static_cast<uint32_t>(h));
    b[12] = 1;
    b[14] = static_cast<uint8_t>(bits);
    at32(16, compression);
    at32(32, colors);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

inline constexpr uint32_t kBiBitfields = 3;

}  // namespace vellora::system_api::testdata
