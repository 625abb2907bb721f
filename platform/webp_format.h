// What the program's WebP readers share: where a file's WebP data ends. A
// RIFF container ends where its header says, and the codec and the demuxer
// stop there, so whatever a file holds past it is never read into memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellora::platform {

// The bytes of a file of `file_size` bytes that a WebP reader uses, from its
// first `got` bytes: the whole file unless it begins with a RIFF header of
// WebP. The header's own 12 bytes are always kept, so that a header that
// declares too little still reaches the codec, which refuses it as before.
inline std::uint64_t webp_data_length(const void* head, std::size_t got, std::uint64_t file_size) {
    const auto* h = static_cast<const std::uint8_t*>(head);
    if (got < 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0) return file_size;
    const std::uint64_t riff = std::uint64_t(h[4]) | std::uint64_t(h[5]) << 8 | std::uint64_t(h[6]) << 16 |
                               std::uint64_t(h[7]) << 24;
    return std::min(file_size, std::max<std::uint64_t>(12, riff + 8));
}

}  // namespace vellora::platform
