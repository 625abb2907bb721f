// Writing a decoded picture as an image file's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/media/error.h"

namespace vellora::media::images {

// A plain PNG (libpng's defaults) of the picture as 8-bit RGBA, whatever its
// layout; a picture without pixels is an Image error.
MediaResult<std::vector<std::uint8_t>> encode_png(const DecodedImage& image);

}  // namespace vellora::media::images
