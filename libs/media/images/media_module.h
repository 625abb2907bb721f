#pragma once
// The media module (libs/media/module), opened with the first PDF or OpenEXR
// read and kept open for the life of the process.
#include <string>

#include "libs/media/module/api.h"

namespace vellora::media::images {

struct MediaModule {
    const module::Api* api = nullptr;  // none when it could not be loaded
    std::string failure;               // why, naming the file or library missing
};

const MediaModule& media_module();

}  // namespace vellora::media::images
