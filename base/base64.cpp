#include "base/base64.h"

#include <cstdint>

namespace vellora::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t n = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) n |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= std::uint32_t(static_cast<unsigned char>(in[i + 2]));
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

Result<std::string, std::string> decode(std::string_view in) {
    if (in.size() % 4 != 0) {
        // Report the first bad symbol if there is one, else the length.
        for (std::size_t i = 0; i < in.size(); ++i)
            if (symbol_value(static_cast<unsigned char>(in[i])) < 0 && in[i] != '=')
                return err("Invalid symbol " + std::to_string(static_cast<unsigned char>(in[i])) + ", offset " +
                           std::to_string(i) + ".");
        return err(std::string("Invalid input length."));
    }
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + k]);
            if (c == '=') {
                // Padding only in the last quantum, only at its end.
                if (i + 4 != in.size() || k < 2) return err(std::string("Invalid padding"));
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return err(std::string("Invalid padding"));
            v[k] = symbol_value(c);
            if (v[k] < 0)
                return err("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + std::size_t(k)) + ".");
        }
        std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
        if (pad == 2 && (n & 0xFFFF) != 0)
            return err("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[i + 1])) + ", offset " + std::to_string(i + 1) + ".");
        if (pad == 1 && (n & 0xFF) != 0)
            return err("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[i + 2])) + ", offset " + std::to_string(i + 2) + ".");
        out += char(n >> 16);
        if (pad < 2) out += char(n >> 8);
        if (pad < 1) out += char(n);
    }
    return out;
}

std::optional<std::string> decode_lenient(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = symbol_value(static_cast<unsigned char>(c));
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (bits >= 6) return std::nullopt;
    return out;
}

}  // namespace vellora::base64
