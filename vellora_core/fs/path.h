// Names and paths of files in a library: the parts of a name, free names with
// a "-(n)" counter, the repair of paths that are too long or hold characters
// some platform refuses, and the join of one entry name onto a folder.
// Nothing here keeps state; only `resolve_conflict` changes the disk. What
// looks at the disk takes the FileSystem to look through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/paths/paths.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::path {

// Name parts of a path's last component. The final name is a plain name (not
// the root, "." or ".."); the extension follows its last dot unless that dot
// leads ('a.' has the empty extension, '.bashrc' none); the stem is the rest.
std::optional<std::string_view> final_name(std::string_view path);
std::optional<std::string_view> extension(std::string_view path);
std::optional<std::string_view> stem(std::string_view path);

// Callers pass paths that have a parent / a final name.
std::filesystem::path parent_path(const std::filesystem::path& path);
std::string file_name_lossy(const std::filesystem::path& path);  // bad UTF-8 becomes U+FFFD
std::string file_name_lossy_abs(paths::AbsPath path);

// The first of path, stem-(1).ext, stem-(2).ext, ... that is not on disk.
// Nothing reserves it.
std::filesystem::path available_path(platform::FileSystem& files, std::filesystem::path path);

// Unchanged when not too long; otherwise the stem is cut so that the path ends
// 10 characters below the limit. Error::Path(TooLong) when the stem is too short.
Result<std::filesystem::path, Error> shorten_path(platform::FileSystem& files, const std::filesystem::path& path);

// Every character a name may not hold replaced by its look-alike.
std::optional<std::filesystem::path> escape_path(const std::filesystem::path& path);

// The path when valid, else a repaired path that was free a moment before.
// The last component is held to the cross-platform rule of names the program
// gives (a downloaded "a:b.png" becomes "a：b.png").
Result<paths::AbsPathBuf, Error> escape_invalid_path(platform::FileSystem& files, const std::filesystem::path& path);

// For an existing file: the path when this platform accepts it (Linux keeps
// " * : < > ? \ | in names), else the file is renamed to the repaired path.
// Control characters, blanks at an end, names that are not UTF-8 and paths
// that are too long are repaired. The rename never replaces a file that
// appeared there.
Result<paths::AbsPathBuf, Error> resolve_conflict(platform::FileSystem& files, const std::filesystem::path& path);

// White space trimmed around the name and its extension dot: '  photo .png '
// gives 'photo.png'; only the final name of 'x/y.png' remains; none when no
// stem is left.
std::optional<std::string> normalize_name(std::string_view name);

// `dir` joined with one entry name. The name must be a single component (not
// empty, not "." or "..", no "/", "\" or NUL), so the result stays in `dir`;
// otherwise Error::Path.
Result<std::filesystem::path, Error> join_name(const std::filesystem::path& dir, std::string_view name);

}  // namespace vellora::core::fs::path
