// Image loading by media type: design formats go to their readers, WebP to
// the bridge, everything else to the general decoder with a second chance on
// the library's own signature table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/media/error.h"
#include "libs/media/images/decode.h"

namespace vellora::media::images {

// load_image under the failure guard.
ImageResult open_image(std::string_view file_name, std::string_view content_type, std::span<const std::uint8_t> data);
ImageResult load_image(std::string_view file_name, std::string_view content_type, std::span<const std::uint8_t> data);

// The signature table (PNG, JPEG, GIF, WebP, TIFF, BMP, ICO, HDR, PNM); 15
// bytes or fewer match nothing. No match is the unrecognised-format error.
MediaResult<ImageFormat> guess_format(std::span<const std::uint8_t> data);

// The general decode of a file held in memory.
ImageResult decode_general(std::span<const std::uint8_t> data);
// The same of the file at `path`: its leading bytes choose the format, PNG and
// TIFF decode from the file as they go, the others from its bytes; a file
// that cannot be read is an Image error with the reader's text. When the
// first try fails on a file of fewer than 20 bytes, the error is the
// end-of-file error and `*too_short` (when given) is set.
ImageResult decode_file(platform::FileSystem& files, const std::string& path, bool* too_short = nullptr);

// Lower-cased extension of the last path component ("" when none).
std::string lower_extension(std::string_view file_name);

}  // namespace vellora::media::images
