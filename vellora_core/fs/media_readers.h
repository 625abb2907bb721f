// The media readers of the core as the file-system layer asks for them: image
// headers (size, EXIF orientation, alpha) and what FFmpeg tells of a video.
#pragma once

#include "vellora_core/fs/services.h"

namespace vellora::core::fs {

// One instance for the process; it keeps no state.
const MediaReaders& library_media_readers();

}  // namespace vellora::core::fs
