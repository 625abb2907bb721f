/*
 * Adds up file sizes by walking a tree depth first, with the metadata each listing already
 * carries. The overloads differ in where the first metadata comes from: the caller, lstat, or stat
 * in disk_usage. The first error ends the walk, so a partial sum is not returned.
 */
#include "vellora_core/fs/tree_size.h"

namespace vellora::core::fs::util {

Result<std::uint64_t, Error> tree_size(platform::FileSystem& files, const std::filesystem::path& p,
                                       const platform::FsStat& st, FileSize measure) {
    if (st.is_regular()) return measure == FileSize::OnDisk ? st.allocated : st.size;
    // Links, sockets and devices end here with zero, which also keeps the walk from entering a
    // linked folder.
    if (!st.is_dir()) return std::uint64_t{0};
    auto items = files.list_dir(p);
    if (!items.ok()) return err(Error::from_io(items.error()));
    std::uint64_t total = 0;
    for (const auto& item : items.value()) {
        // One the listing could not read is read again, for its own error.
        VL_TRY_ASSIGN(std::uint64_t n, item.meta ? tree_size(files, p / item.name, *item.meta, measure)
                                                 : tree_size(files, p / item.name, measure));
        total += n;
    }
    return total;
}

Result<std::uint64_t, Error> tree_size(platform::FileSystem& files, const std::filesystem::path& p, FileSize measure) {
    auto st = files.lstat(p);
    if (!st.ok()) return err(Error::from_io(st.error()));
    return tree_size(files, p, st.value(), measure);
}

Result<std::uint64_t, Error> disk_usage(platform::FileSystem& files, const std::filesystem::path& folder) {
    // Uses stat, not lstat: a linked start folder would otherwise count as zero.
    auto st = files.stat(folder);
    if (!st.ok()) return err(Error::from_io(st.error()));
    return tree_size(files, folder, st.value(), FileSize::OnDisk);
}

}  // namespace vellora::core::fs::util
