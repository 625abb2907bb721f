// The media type of a picture file the user hands in: the general registry's
// type for its extension, else its first bytes, else
// "application/octet-stream". A large layered document's extension, which
// the registry gives to another type, is taken as what it is.
#pragma once

#include <filesystem>
#include <string>

namespace vellora::core::fs::mime {

std::string lookup_for_path(const std::filesystem::path& path);

}  // namespace vellora::core::fs::mime
