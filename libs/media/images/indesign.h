// The InDesign reader: master pages, the first contiguous object's header and
// the XMP packet at its start.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "libs/media/byte_reader.h"
#include "libs/media/error.h"

namespace vellora::platform {
class FileSystem;
}  // namespace vellora::platform

namespace vellora::media::images::indesign {

ImageResult read_indesign_thumbnail(std::span<const std::uint8_t> data);
ImageResult read_indesign_thumbnail(ByteReader& source);
ImageResult read_indesign_thumbnail_file(platform::FileSystem& files, const std::string& path);

}  // namespace vellora::media::images::indesign
