// The media library's design-format readers behind the core's image door.
#pragma once

#include <memory>

#include "vellora_core/media/image_open.h"

namespace vellora::core::media {

// Reads Photoshop bytes, and Illustrator, EPS and InDesign files by path,
// with the media library's readers. It keeps no state; the engine's start
// puts it into the core's providers.
std::shared_ptr<DesignFormatReaders> library_design_readers();

}  // namespace vellora::core::media
