/*
 * Makes folders through the file-system seam and reports success without a change when the path
 * already answers a stat. The plain, by-value and parent forms all end in ensure_dir, while the
 * locked ones first take a guard from the ignore rules and hold it around that same call.
 */
#include "vellora_core/fs/make_dir.h"

namespace vellora::core::fs::util {

using platform::FileSystem;

namespace {

// Any failed stat counts as absent, a denied one too; the creation that follows then decides the
// outcome.
bool path_readable(FileSystem& files, const std::filesystem::path& p) { return files.stat(p).ok(); }

}  // namespace

Result<void, Error> ensure_dir(FileSystem& files, const std::filesystem::path& p) {
    if (path_readable(files, p)) return {};
    if (auto r = platform::create_directories(files, p); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

Result<void, Error> ensure_dir_abs(FileSystem& files, paths::AbsPath path) {
    return ensure_dir(files, path.to_path_buf());
}
Result<void, Error> ensure_dir_owned(FileSystem& files, std::filesystem::path path) { return ensure_dir(files, path); }

Result<void, Error> ensure_parent_dir(FileSystem& files, const std::filesystem::path& path) {
    // A bare name such as "a.txt" has no parent, and "/" is its own parent; neither leaves a
    // folder to make.
    if (!path.has_parent_path() || path.parent_path() == path) return {};
    return ensure_dir(files, path.parent_path());
}

Result<void, Error> ensure_dir_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                      const std::filesystem::path& path) {
    // Checked before the guard is taken, so an existing path causes no lockdown.
    if (path_readable(files, path)) return {};
    auto guard = rules.lockdown_new_path(path.native());
    // The guard is destroyed only after this call has returned, so it covers the whole creation.
    return ensure_dir(files, path);
}

Result<void, Error> ensure_parent_dir_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                             const std::filesystem::path& path) {
    if (!path.has_parent_path() || path.parent_path() == path) return {};
    return ensure_dir_locked(files, rules, path.parent_path());
}

}  // namespace vellora::core::fs::util
