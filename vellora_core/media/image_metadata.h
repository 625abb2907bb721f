// How large an image file is, how it is turned (EXIF orientation) and whether
// its pixel layout has alpha, read from the header wherever possible; a full
// decode is the last resort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "vellora_core/media/decoded_image.h"
#include "vellora_core/util/error.h"

namespace vellora::codec {
class Value;
}

namespace vellora::core::media {

struct ImageMetadata {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> dimensions;  // as stored, before rotation
    std::optional<std::uint32_t> orientation;                           // EXIF, 1 to 8 (JPEG only)
    std::optional<ColorType> color_type;
};

class DesignFormatReaders;

// `path` is absolute. Opens the file read-only and closes it before returning.
// The design formats need `readers` for the slow path.
Result<ImageMetadata, Error> image_metadata(const std::string& path, DesignFormatReaders* readers = nullptr);

// Orders entries by the pixel area in their metadata objects (image_width x
// image_height; a missing or non-i32 value counts as 0, so does a negative one).
bool entry_area_less(const codec::Value& a_metadata, const codec::Value& b_metadata);

}  // namespace vellora::core::media
