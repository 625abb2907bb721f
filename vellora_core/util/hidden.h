// The hidden attribute of the library's own folders, through the platform.
#pragma once

#include <filesystem>

#include "platform/hidden.h"

namespace vellora::core::util::hidden {

bool is_hidden(const std::filesystem::path& path, const platform::HiddenAttr& attr = platform::hidden_attr());
// True on success.
bool set_hidden(const std::filesystem::path& path, platform::HiddenAttr& attr = platform::hidden_attr());

}  // namespace vellora::core::util::hidden
