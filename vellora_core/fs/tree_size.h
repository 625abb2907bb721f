// The size of a file or of a folder tree, over the file-system seam.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {

// What a tree's size counts of each file: its length, or what it takes on disk
// (less than the length for a sparse file, whole blocks for a small one).
enum class FileSize { Length, OnDisk };

// A file's size, or the sum over every file below a folder, from what lstat
// told of `p`: a link counts nothing and no link below is followed. A folder
// that cannot be listed, or an item that cannot be read, gives Error::Io.
Result<std::uint64_t, Error> tree_size(platform::FileSystem& files, const std::filesystem::path& p,
                                       const platform::FsStat& st, FileSize measure);
// The same for a path read with lstat.
Result<std::uint64_t, Error> tree_size(platform::FileSystem& files, const std::filesystem::path& p, FileSize measure);
// What the files below `folder` take on disk. The folder itself may be a link
// to where it lies (a cache folder kept elsewhere); one missing is Error::Io.
Result<std::uint64_t, Error> disk_usage(platform::FileSystem& files, const std::filesystem::path& folder);

}  // namespace vellora::core::fs::util
