// The image side of thumbnail making: scaling a decoded image to at most a
// width limit, the scaled decode of very large files, turning by the EXIF
// orientation, WebP encoding of thumbnails, the conversion the file server
// applies to a requested size, and the encoders other actions reuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/system_api/raw_image.h"
#include "platform/file_system.h"
#include "libs/system_api/system_error.h"
#include "vellora_core/media/decoded_image.h"
#include "vellora_core/media/encoded_thumbnail.h"
#include "vellora_core/util/error.h"

namespace vellora::core::img::processing {

using Bytes = std::vector<std::uint8_t>;
using media::DecodedImage;
using media::EncodedThumbnail;

inline constexpr std::uint32_t kThumbnailWidth = 480;
inline constexpr std::int32_t kWebpQuality = 75;
inline constexpr int kJpegQuality = 75;
// convert_image refuses larger sizes before it allocates anything.
inline constexpr std::uint32_t kMaxConvertSide = 4096;

enum class ImageFormat : std::uint8_t { Png, Jpeg };
enum class ResizeFilter : std::uint8_t { Nearest, Triangle };

// At most `limit` wide, height in proportion (at least 1) and within what
// WebP holds; an 8-bit RGBA result. With `turned` the limit holds for the
// picture once turned a quarter. Width 0 is InvalidImage "Invalid image data".
Result<DecodedImage, Error> thumbnail(DecodedImage image, std::uint32_t limit, bool turned = false);
// The scaled decode under the fault guard: System errors as they come.
// `turned`: the limit bounds the height, the width of the picture once it is
// turned a quarter.
Result<DecodedImage, Error> fast_thumbnail(const std::string& path, std::uint32_t limit, bool turned,
                                           platform::FileSystem& files);
Result<DecodedImage, system_api::SystemError> scaled_decode_with_system_codec(
    const std::string& path, std::uint32_t limit, bool turned, platform::FileSystem& files);
// Turned by the EXIF orientation, then WebP at quality 75.
Result<EncodedThumbnail, Error> encode_thumbnail(DecodedImage image, std::int32_t orientation);
// A raw shell picture scaled to the limit (no orientation).
Result<EncodedThumbnail, Error> thumbnail_from_raw(system_api::RawImage raw, std::uint32_t limit);
Result<Bytes, Error> encode_webp(const DecodedImage& image);
Result<Bytes, Error> encode_image(const DecodedImage& image, ImageFormat format);
// Decodes, fills width x height (centre cut), encodes by the target type:
// PNG (optimised), WebP, else JPEG.
Result<Bytes, Error> convert_image(std::span<const std::uint8_t> content, std::string_view mime,
                                   std::string_view target_mime, std::uint32_t width, std::uint32_t height,
                                   ResizeFilter filter);

// Pixel helpers on 8-bit RGBA (exposed for the other makers).
DecodedImage to_rgba_image(const DecodedImage& image);
// area_downscale also reads an 8-bit RGB source, as opaque.
DecodedImage area_downscale(const DecodedImage& rgba, std::uint32_t width, std::uint32_t height);
DecodedImage apply_orientation(DecodedImage rgba, std::int32_t orientation);

}  // namespace vellora::core::img::processing
