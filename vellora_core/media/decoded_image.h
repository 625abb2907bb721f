// The decoded raster record lives in the media library; the core names it here.
#pragma once

#include "libs/media/decoded_image.h"

namespace vellora::core::media {

using ::vellora::media::color_type_name;
using ::vellora::media::ColorType;
using ::vellora::media::DecodedImage;
using ::vellora::media::has_alpha;

}  // namespace vellora::core::media
