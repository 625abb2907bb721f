/*
 * Removes files and folder trees through the FileSystem it is given. The public functions choose
 * between a whole-tree and a one-name removal, and both end in the private helpers, which turn a
 * failed removal into an Error through map_locked_file_error. The locked forms hold a lockdown of
 * the ignore rules around the same helpers. A name that vanishes while the work is under way
 * counts as removed.
 */
#include "vellora_core/fs/remove.h"

#include <algorithm>

namespace vellora::core::fs::util {

using platform::FileSystem;

namespace {

// Removes `path`: a directory with everything in it, anything else (links
// included) as one name. Nothing is followed: the listing's metadata is
// lstat's, so a link to a folder is unlinked, never entered.
std::error_code remove_tree_at(FileSystem& files, const std::filesystem::path& path, bool is_dir) {
    if (!is_dir) {
        auto r = files.unlink(path);
        // Another process may remove the name between the listing and this call; the wanted state
        // is reached then, so it is no error.
        if (!r.ok() && r.error() != std::errc::no_such_file_or_directory) return r.error();
        return {};
    }
    auto items = files.list_dir(path);
    if (!items.ok()) {
        if (items.error() == std::errc::no_such_file_or_directory) return {};
        return items.error();
    }
    for (const auto& item : items.value()) {
        // An item the listing has no metadata for is handled as a single name and goes to unlink,
        // not into the recursion.
        bool child_dir = item.meta && item.meta->is_dir();
        // The first failure ends the whole removal, and what was removed before it stays removed.
        if (auto ec = remove_tree_at(files, path / item.name, child_dir)) return ec;
    }
    // Comes after the loop because rmdir takes only an empty folder.
    auto r = files.rmdir(path);
    if (!r.ok() && r.error() != std::errc::no_such_file_or_directory) return r.error();
    return {};
}

Result<void, Error> remove_whole_tree(FileSystem& files, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    if (!st.ok()) return {};
    // The kind comes from lstat, so a link to a folder arrives as is_dir false and only the link
    // is unlinked.
    if (auto ec = remove_tree_at(files, path, st.value().is_dir())) return err(map_locked_file_error(ec, path));
    return {};
}

Result<void, Error> remove_one_name(FileSystem& files, const std::filesystem::path& path) {
    if (!files.lstat(path).ok()) return {};
    auto r = files.unlink(path);
    if (!r.ok() && r.error() != std::errc::no_such_file_or_directory) return err(map_locked_file_error(r.error(), path));
    return {};
}

bool is_real_dir(FileSystem& files, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    return st.ok() && st.value().is_dir();
}

}  // namespace

Result<void, Error> remove_dir_all(FileSystem& files, const std::filesystem::path& path) {
    return remove_whole_tree(files, path);
}
Result<void, Error> remove_dir_all(FileSystem& files, paths::AbsPath path) {
    return remove_whole_tree(files, path.to_path_buf());
}
Result<void, Error> remove_file(FileSystem& files, const std::filesystem::path& path) {
    return remove_one_name(files, path);
}
Result<void, Error> remove_file_owned(FileSystem& files, std::filesystem::path path) {
    return remove_one_name(files, path);
}

Result<void, Error> remove_path(FileSystem& files, const std::filesystem::path& path) {
    // A link to a folder is no real folder here, so it takes the one-name branch and its target is
    // left alone.
    VL_TRY(is_real_dir(files, path) ? remove_whole_tree(files, path) : remove_one_name(files, path));
    // The name's removal synced in its folder, so a power cut does not bring it back.
    if (auto synced = files.sync_dir(path.parent_path()); !synced.ok()) return err(Error::from_io(synced.error()));
    return {};
}

Result<void, Error> remove_dir_all_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                          const std::filesystem::path& path) {
    if (!files.lstat(path).ok()) return {};
    // The guard has to be a named local: it then lives until the function returns and covers the
    // whole removal, where an unnamed temporary would end at this semicolon.
    auto guard = rules.lockdown(path.native());
    return remove_whole_tree(files, path);
}

Result<void, Error> remove_file_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                       const std::filesystem::path& path) {
    if (!files.lstat(path).ok()) return {};
    auto guard = rules.lockdown(path.native());
    return remove_one_name(files, path);
}

Result<void, Error> remove_path_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                       const std::filesystem::path& path) {
    // The chosen form looks the path up again before its lockdown, so a path gone since this check
    // is still success.
    return is_real_dir(files, path) ? remove_dir_all_locked(files, rules, path)
                                    : remove_file_locked(files, rules, path);
}

Error map_locked_file_error(std::error_code ec, const std::filesystem::path& path) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        std::string text = "操作失败，文件被锁定：'" + path.string() + "'";
        // Works on the whole message, which is fine for the Chinese text: in UTF-8 no byte of a
        // multi-byte character equals a backslash.
        std::replace(text.begin(), text.end(), '\\', '/');
        return Error::with_text(ErrorKind::FileError, std::move(text));
    }
    return Error::from_io(ec);
}

}  // namespace vellora::core::fs::util
