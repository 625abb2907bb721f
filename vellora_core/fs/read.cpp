/*
 * Reads through the FileSystem the caller hands in: one function passes back a file's bytes,
 * another turns a folder listing into DirItems. A listing is filtered first, then its metadata is
 * copied, then the items are sorted by creation time; no state stays behind between calls. An item
 * without a creation time counts as created now, both in the sort and in file_time_or_now.
 */
#include "vellora_core/fs/read.h"

#include <algorithm>

#include "platform/hidden.h"

namespace vellora::core::fs::util {

using platform::FileSystem;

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
        // The globs see the joined path, not the bare name, so a pattern can also match on the
        // folder part.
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
    // Read once, before the sort: a clock read inside the comparator would give changing keys and
    // break the consistent order std::stable_sort requires.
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
