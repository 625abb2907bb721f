// The media library's design-format readers behind the core's image door.
#pragma once

#include <memory>

#include "vellora_core/media/image_open.h"

namespace vellora::core::media {

// Reads Photoshop bytes, and Illustrator, EPS and InDesign files by path,
// with the media library's readers. It keeps no state.
std::shared_ptr<DesignFormatReaders> library_design_readers();

// Installs library_design_readers() as the door's readers.
void install_design_readers();

}  // namespace vellora::core::media
