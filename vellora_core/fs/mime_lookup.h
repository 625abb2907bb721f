// The media type of a picture file the user hands in: the general registry's
// type for its extension, else its first bytes, else
// "application/octet-stream". A large layered document's extension, which
// the registry gives to another type, is taken as what it is.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_system.h"

namespace vellora::core::fs::mime {

std::string lookup_for_path(platform::FileSystem& files, const std::filesystem::path& path);

}  // namespace vellora::core::fs::mime
