// A PNG file of w x h pixels written with zlib alone, so that tests make
// real image files without any codec of the program.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vellora::test_support {

// A PNG of w x h pixels, written without any codec of the program.
inline void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back('\0');
        for (std::uint32_t x = 0; x < w * 3; ++x) raw.push_back(static_cast<char>((x + y) & 0xff));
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
