/*
 * Compares a volume's free space and a file's size with fixed limits and turns a breach, or a
 * failed query, into an Error. Nothing is reserved, so the answer holds only for the moment of the
 * call.
 */
#include "vellora_core/fs/disk_limits.h"

#include "vellora_core/util/human_size.h"

namespace vellora::core::fs::util {

using platform::FileSystem;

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
        // Only a missing path moves up, and the root, being its own parent, ends the climb.
        if (free.error() != std::errc::no_such_file_or_directory || !p.has_parent_path() || p.parent_path() == p)
            return err(Error::from_io(free.error()));
        p = p.parent_path();
    }
    // The first test guards the sum: a `needed` of UINT64_MAX would wrap to 2147483647 and pass on
    // a volume with 2 GiB free.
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

}  // namespace vellora::core::fs::util
