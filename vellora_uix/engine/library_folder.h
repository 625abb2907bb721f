// Library folders as the engine sees them from outside: whether a folder holds
// a library, the copier that carries a library's files to a new root, and the
// path comparisons that the switch and the scratch-folder reset rely on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix {

struct LibraryFolder {
    // Something readable at .vellora/keystore and at .vellora/database/main.db.
    static bool check_files(platform::FileSystem& files, const std::filesystem::path& root);
    // The folder is, or lies inside, a library's metadata or cache folder, as
    // written or once the links on its way are followed. A library's own jobs
    // clear and replace what lies there, so no library is ever kept there.
    static bool inside_metadata(platform::FileSystem& files, const std::filesystem::path& root);
};

struct CopyError {
    std::string text;
    const std::string& message() const { return text; }
};

// Copies the contents of `from` (not the folder itself) below `to`, which is
// made when missing. The whole listing is taken before anything is written.
// Refused before anything is written: a source that is not a folder, a target
// that is, contains or lies inside the source, and a target that already holds
// a file at any of the copied paths (nothing at the target is ever replaced).
// Returns the bytes copied.
Result<std::uint64_t, CopyError> copy_library_files(platform::FileSystem& files, const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// Component by component, after making both absolute and lexically normal:
// "/a/b/" equals "/a/b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `inner` is `outer` or lies below it (component-wise, no file-system access).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Absolute and normal, with the links of its existing part followed as the
// system walks it ("/x/link-to-root" is the root, "link/../y" lies where the
// link leads); from the first missing component on it stays as written.
std::filesystem::path resolved_path(platform::FileSystem& files, const std::filesystem::path& p);

// The debug form of a path in log fields: in double quotes, backslashes and
// quotes escaped.
std::string path_debug(const std::filesystem::path& p);

}  // namespace vellora::uix
