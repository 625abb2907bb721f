/*
 * Compares what an entry recorded about a file with the file's metadata on disk. The functions
 * that take a path read it through stat_of, while matches_recorded works on values the caller
 * passes in. Each file time goes through to_millis first, because the recorded mtime is in that
 * unit.
 */
#include "vellora_core/db/entry_time.h"

#include <cstdint>

#include "vellora_core/util/time.h"

namespace vellora::core::util::time {

namespace {

// Turns a failed stat into a core I/O error, so a file that is gone reports an error and not
// false.
Result<platform::FileStat, Error> stat_of(const std::filesystem::path& path, const platform::FileInfo& info) {
    auto st = info.stat(path);
    if (!st.ok()) return err(Error::from_io(st.error()));
    return std::move(st).value();
}

}  // namespace

Result<bool, Error> same_mtime(const db::Entry& entry, const std::filesystem::path& path,
                               const platform::FileInfo& info) {
    if (entry.kind == db::EntryKind::Folder || !entry.inode || !entry.mtime) return false;
    VL_TRY_ASSIGN(platform::FileStat st, stat_of(path, info));
    // The inode column holds the 64-bit identity bit for bit.
    return static_cast<std::uint64_t>(*entry.inode) == st.file_id && to_millis(st.modified) == *entry.mtime;
}

Result<bool, Error> modified_since(const db::Entry& entry, const std::filesystem::path& path,
                                   const platform::FileInfo& info) {
    if (entry.kind == db::EntryKind::Folder) return true;
    if (!entry.mtime) return false;
    VL_TRY_ASSIGN(platform::FileStat st, stat_of(path, info));
    // Equality counts as modified, so a write within the recorded millisecond is not missed.
    return to_millis(st.modified) >= *entry.mtime;
}

bool matches_recorded(const db::Entry& entry, std::uint64_t file_id, std::uint64_t size,
                      std::chrono::system_clock::time_point modified) {
    // A value the row lacks is skipped, not failed: with no inode, a negative size and no mtime
    // the answer is true.
    if (entry.inode && static_cast<std::uint64_t>(*entry.inode) != file_id) return false;
    if (entry.size >= 0 && static_cast<std::uint64_t>(entry.size) != size) return false;
    return !entry.mtime || to_millis(modified) == *entry.mtime;
}

Result<bool, Error> unchanged_on_disk(const db::Entry& entry, const std::filesystem::path& path,
                                      const platform::FileInfo& info) {
    VL_TRY_ASSIGN(platform::FileStat st, stat_of(path, info));
    // Here a negative size means no match. The sign is tested first because the cast would turn -1
    // into 18446744073709551615.
    if (entry.size < 0 || static_cast<std::uint64_t>(entry.size) != st.size) return false;
    if (!entry.mtime) return true;
    return to_millis(st.modified) == *entry.mtime;
}

}  // namespace vellora::core::util::time
