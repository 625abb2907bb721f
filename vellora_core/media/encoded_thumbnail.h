// A made thumbnail or icon, encoded as the thumbnail store keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellora::core::media {

struct EncodedThumbnail {
    std::string content_type;  // "image/webp" from every maker
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace vellora::core::media
