// The file system an open library writes through: the machine's (or a
// test's), except that no folder is made at the library's root or above it.
// Once the library folder is removed, a write still on its way fails with
// ENOENT instead of making the folder again with an orphan file in it.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/file_system.h"

namespace vellora::core::library {

std::shared_ptr<platform::FileSystem> guard_library_root(std::shared_ptr<platform::FileSystem> below,
                                                         std::filesystem::path root);

}  // namespace vellora::core::library
