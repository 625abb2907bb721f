#include "vellora_core/fs/remove.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/hidden.h"
#include "vellora_core/util/human_size.h"

namespace vellora::core::fs::util {

namespace {

bool util_readable(FileSystem& files, const std::filesystem::path& p) { return files.stat(p).ok(); }

// Removes `path`: a directory with everything in it, anything else (links
// included) as one name. Nothing is followed: the listing's metadata is
// lstat's, so a link to a folder is unlinked, never entered.
std::error_code util_remove_tree_at(FileSystem& files, const std::filesystem::path& path, bool is_dir) {
    if (!is_dir) {
        auto r = files.unlink(path);
        if (!r.ok() && r.error() != std::errc::no_such_file_or_directory) return r.error();
        return {};
    }
    auto items = files.list_dir(path);
    if (!items.ok()) {
        if (items.error() == std::errc::no_such_file_or_directory) return {};
        return items.error();
    }
    for (const auto& item : items.value()) {
        bool child_dir = item.meta && item.meta->is_dir();
        if (auto ec = util_remove_tree_at(files, path / item.name, child_dir)) return ec;
    }
    auto r = files.rmdir(path);
    if (!r.ok() && r.error() != std::errc::no_such_file_or_directory) return r.error();
    return {};
}

Result<void, Error> util_remove_tree(FileSystem& files, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    if (!st.ok()) return {};
    if (auto ec = util_remove_tree_at(files, path, st.value().is_dir())) return err(map_locked_file_error(ec, path));
    return {};
}

Result<void, Error> util_remove_one(FileSystem& files, const std::filesystem::path& path) {
    if (!files.lstat(path).ok()) return {};
    auto r = files.unlink(path);
    if (!r.ok() && r.error() != std::errc::no_such_file_or_directory) return err(map_locked_file_error(r.error(), path));
    return {};
}

bool util_is_real_dir(FileSystem& files, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    return st.ok() && st.value().is_dir();
}

}  // namespace

Result<void, Error> ensure_dir(FileSystem& files, const std::filesystem::path& p) {
    if (util_readable(files, p)) return {};
    if (auto r = platform::create_directories(files, p); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

Result<void, Error> ensure_dir_abs(FileSystem& files, paths::AbsPath path) {
    return ensure_dir(files, path.to_path_buf());
}
Result<void, Error> ensure_dir_owned(FileSystem& files, std::filesystem::path path) { return ensure_dir(files, path); }

Result<void, Error> ensure_parent_dir(FileSystem& files, const std::filesystem::path& path) {
    if (!path.has_parent_path() || path.parent_path() == path) return {};
    return ensure_dir(files, path.parent_path());
}

Result<void, Error> ensure_dir_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                      const std::filesystem::path& path) {
    if (util_readable(files, path)) return {};
    auto guard = rules.lockdown_new_path(path.native());
    return ensure_dir(files, path);
}

Result<void, Error> ensure_parent_dir_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                             const std::filesystem::path& path) {
    if (!path.has_parent_path() || path.parent_path() == path) return {};
    return ensure_dir_locked(files, rules, path.parent_path());
}

Result<void, Error> remove_dir_all(FileSystem& files, const std::filesystem::path& path) {
    return util_remove_tree(files, path);
}
Result<void, Error> remove_dir_all(FileSystem& files, paths::AbsPath path) {
    return util_remove_tree(files, path.to_path_buf());
}
Result<void, Error> remove_file(FileSystem& files, const std::filesystem::path& path) {
    return util_remove_one(files, path);
}
Result<void, Error> remove_file_owned(FileSystem& files, std::filesystem::path path) {
    return util_remove_one(files, path);
}

Result<void, Error> remove_path(FileSystem& files, const std::filesystem::path& path) {
    VL_TRY(util_is_real_dir(files, path) ? util_remove_tree(files, path) : util_remove_one(files, path));
    // The name's removal synced in its folder, so a power cut does not bring it back.
    if (auto synced = files.sync_dir(path.parent_path()); !synced.ok()) return err(Error::from_io(synced.error()));
    return {};
}

Result<void, Error> remove_dir_all_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                          const std::filesystem::path& path) {
    if (!files.lstat(path).ok()) return {};
    auto guard = rules.lockdown(path.native());
    return util_remove_tree(files, path);
}

Result<void, Error> remove_file_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                       const std::filesystem::path& path) {
    if (!files.lstat(path).ok()) return {};
    auto guard = rules.lockdown(path.native());
    return util_remove_one(files, path);
}

Result<void, Error> remove_path_locked(FileSystem& files, const fs_watch::IgnoreRules& rules,
                                       const std::filesystem::path& path) {
    return util_is_real_dir(files, path) ? remove_dir_all_locked(files, rules, path)
                                         : remove_file_locked(files, rules, path);
}

Error map_locked_file_error(std::error_code ec, const std::filesystem::path& path) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        std::string text = "操作失败，文件被锁定：'" + path.string() + "'";
        std::replace(text.begin(), text.end(), '\\', '/');
        return Error::with_text(ErrorKind::FileError, std::move(text));
    }
    return Error::from_io(ec);
}

Result<void, Error> ensure_free_space(FileSystem& files, const std::filesystem::path& path, std::uint64_t needed) {
    // The volume of a path not made yet is that of its nearest existing folder.
    std::filesystem::path p = path;
    std::uint64_t available = 0;
    for (;;) {
        auto free = files.free_space(p);
        if (free.ok()) {
            available = free.value();
            break;
        }
        if (free.error() != std::errc::no_such_file_or_directory || !p.has_parent_path() || p.parent_path() == p)
            return err(Error::from_io(free.error()));
        p = p.parent_path();
    }
    if (needed <= UINT64_MAX - kReservedFreeSpace && available >= needed + kReservedFreeSpace) return {};
    return err(Error::with_text(ErrorKind::NotEnoughDiskSpace,
                                "当前磁盘没有足够的剩余空间，至少保留 " +
                                    core::util::human_size(static_cast<double>(kReservedFreeSpace)) + " 空间"));
}

Result<void, Error> ensure_max_file_size(FileSystem& files, const std::filesystem::path& path) {
    auto st = files.stat(path);
    if (!st.ok()) return err(Error::from_io(st.error()));
    if (st.value().size <= kMaxUploadFileSize) return {};
    return err(Error::with_text(ErrorKind::MaxFileSize, core::util::human_size(static_cast<double>(kMaxUploadFileSize))));
}

Result<std::string, std::error_code> read_whole_file(FileSystem& files, const std::filesystem::path& path) {
    return platform::read_file(files, path);
}

}  // namespace vellora::core::fs::util

namespace vellora::core::fs {

Result<std::vector<DirItem>, std::error_code> read_dir_sorted(platform::FileSystem& files,
                                                             const std::filesystem::path& path,
                                                             const fs_watch::IgnoreRules& rules) {
    auto listed = files.list_dir(path);
    if (!listed.ok()) return err(listed.error());
    std::vector<DirItem> items;
    for (auto& e : listed.value()) {
        DirItem item{path / e.name, e.name, std::nullopt};
        if (rules.matches_globs(item.path.native())) continue;
        // Office lock files are temporary: no walk makes entries of them.
        if (!(e.meta && e.meta->is_dir()) && platform::is_office_lock_name(e.name)) continue;
        if (e.meta) {
            DirItemMeta m;
            m.is_dir = e.meta->is_dir();
            m.is_symlink = e.meta->is_symlink();
            m.is_regular = e.meta->is_regular();
            m.inode = e.meta->inode;
            m.size = e.meta->size;
            m.modified = e.meta->modified;
            m.created = e.meta->created;
            item.meta = m;
        }
        items.push_back(std::move(item));
    }
    auto now = std::chrono::system_clock::now();
    std::stable_sort(items.begin(), items.end(), [&](const DirItem& a, const DirItem& b) {
        auto ta = a.meta && a.meta->created ? *a.meta->created : now;
        auto tb = b.meta && b.meta->created ? *b.meta->created : now;
        return ta < tb;
    });
    return items;
}

std::chrono::system_clock::time_point file_time_or_now(const DirItem& item) {
    if (item.meta && item.meta->created) return *item.meta->created;
    return std::chrono::system_clock::now();
}

}  // namespace vellora::core::fs
