// The media library's design-format readers behind the core's image door.
#pragma once

#include <memory>

#include "platform/file_system.h"
#include "vellora_core/media/image_open.h"

namespace vellora::core::media {

// Reads Photoshop bytes, and Illustrator, EPS and InDesign files by path,
// with the media library's readers, through `files`. The engine's start puts
// it into the core's providers over the library's file system.
std::shared_ptr<DesignFormatReaders> library_design_readers(std::shared_ptr<platform::FileSystem> files);

}  // namespace vellora::core::media
