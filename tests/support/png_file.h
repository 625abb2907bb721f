// A PNG file of w x h pixels written with zlib alone, so that tests make
// real image files without any codec of the program.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vellora::test_support {

// A PNG of w x h pixels given as rows of RGB bytes (w * h * 3 of them).
inline void write_png_pixels(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                             const std::string& rgb);

// A PNG of w x h pixels, written without any codec of the program.
inline void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    std::string rgb;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w * 3; ++x) rgb.push_back(static_cast<char>((x + y) & 0xff));
    }
    write_png_pixels(path, w, h, rgb);
}

// A PNG of one colour.
inline void write_solid_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                            std::uint8_t g, std::uint8_t b) {
    std::string rgb;
    for (std::uint32_t i = 0; i < w * h; ++i) rgb += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    write_png_pixels(path, w, h, rgb);
}

inline void write_png_pixels(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                             const std::string& rgb) {
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back('\0');
        raw.append(rgb, static_cast<std::size_t>(y) * w * 3, static_cast<std::size_t>(w) * 3);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string td = type + data;
        const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size())));
        return be32(static_cast<std::uint32_t>(data.size())) + td + be32(crc);
    };
    std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr) << chunk("IDAT", packed) << chunk("IEND", "");
}

}  // namespace vellora::test_support
