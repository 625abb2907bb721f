// The XMP thumbnail reader: the packet header test, the scan of a packet's XML
// for the first xmpGImg:image, and the decode of its Base64 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/media/byte_reader.h"
#include "libs/media/error.h"

namespace vellora::media::images::xmp {

bool is_xpacket_header(std::string_view text);
// Reads only as far as it needs from `source`.
ImageResult read_xmp_thumbnail(ByteReader& source);
ImageResult read_xmp_thumbnail(std::span<const std::uint8_t> xml);
ImageResult decode_xmp_image(std::string_view text);

// Longest element text kept; a longer one gives the Base64 error.
inline constexpr std::size_t kMaxImageText = 32u << 20;

}  // namespace vellora::media::images::xmp
