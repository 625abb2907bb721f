// Photoshop documents: the flattened composite of the image data section,
// with the embedded thumbnail resource (1036, or 1033 in old files) as the
// fallback.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "libs/media/byte_reader.h"
#include "libs/media/error.h"

namespace vellora::platform {
class FileSystem;
}  // namespace vellora::platform

namespace vellora::media::images::psd {

ImageResult decode_psd(std::span<const std::uint8_t> data);
// The composite alone, under the failure guard.
ImageResult decode_psd_composite(std::span<const std::uint8_t> data);
// As decode_psd, with the file read by its sections where they lie: the
// layer data is passed by its length, never read.
ImageResult decode_file(platform::FileSystem& files, const std::string& path);

Result<DecodedImage, IoError> read_psd_thumbnail(ByteReader& reader);
Result<DecodedImage, IoError> decode_thumbnail_resource(ByteReader& reader, std::uint32_t size);

// The composite decoder of our own (unguarded): 8-bit RGBA of the merged image,
// of the document in `data` or the `size` bytes of `reader`.
ImageResult decode_composite(std::span<const std::uint8_t> data);
ImageResult decode_composite(ByteReader& reader, std::uint64_t size);

}  // namespace vellora::media::images::psd
