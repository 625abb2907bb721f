// The programs that can open a file type, their icons, and opening a file
// with one of them, for the open-with menu.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "libs/system_api/raw_image.h"
#include "libs/system_api/services.h"
#include "libs/system_api/system_error.h"

namespace vellora::system_api {

struct AppInfoRow {
    std::string name;
    std::string path;
    std::string icon_location;
    int32_t icon_index = 0;
    std::string extension;  // "." and the looked-up extension
};

namespace apps {

// At most this many recommended handlers are read.
inline constexpr uint32_t kMaxHandlers = 10;

// "." and the text after the last "." of the last component; InvalidPath when there is none.
Result<std::string, SystemError> lookup_key(const std::string& path);

Result<std::vector<AppInfoRow>, SystemError> list_handlers(const Services& s, const std::string& path);
Result<void, SystemError> open_with(const Services& s, const std::string& path, const std::string& display_name);

// Loads an image file for an icon; its error is a display text.
using ImageFileLoader = std::function<Result<RawImage, std::string>(const std::string& path)>;
Result<RawImage, SystemError> load_icon_with(const Services& s, const std::string& icon_location, int32_t icon_index,
                                             bool large, const ImageFileLoader& loader);

}  // namespace apps

}  // namespace vellora::system_api
