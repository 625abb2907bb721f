// Checks that decide whether a path or one entry name may be written to disk
// on any platform the library travels to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "libs/paths/path_error.h"

#include "platform/file_system.h"

namespace vellora::paths::validate {

// Every normal component: UTF-8, no leading or trailing blank, no forbidden
// character; `.` and `..` components are refused too.
Result<void, PathError> check_components(std::string_view path);
Result<void, PathError> validate_path(std::string_view path);
Result<void, PathError> validate_name(std::string_view name);
// A name that stands for exactly one entry of a folder on this platform: not
// empty, not `.` or `..`, without '/' or NUL. A backslash is an ordinary
// character of a Linux name; names the program gives pass `validate_name`.
bool is_one_name(std::string_view name);
// A name as it stands on disk here (the watcher and the scan met it): one
// component by this platform's rule, which a name the program gives must
// pass with `validate_name` as well.
Result<void, PathError> validate_disk_name(std::string_view name);
// A relative path, validated; returns the same text.
Result<std::string_view, PathError> check_relative(const std::filesystem::path& path);
// The limit depends on whether the path is a folder, asked of `files`.
size_t max_path_len(std::string_view path, platform::FileSystem& files = *platform::linux_file_system());
bool too_long(std::string_view path, platform::FileSystem& files = *platform::linux_file_system());

inline constexpr size_t kMaxPathLen = 259;
inline constexpr size_t kMaxDirPathLen = 247;
inline constexpr size_t kMaxNameLen = 255;
// What one name may take on this platform's disks, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

}  // namespace vellora::paths::validate
