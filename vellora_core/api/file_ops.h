// The moves and copies of files and folders that the library operations make
// on disk. A caller that cannot vouch for what lies at the target (a file the
// library does not own) passes Overwrite::Never: then nothing existing is ever
// replaced, the check and the rename being one step (RENAME_NOREPLACE).
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/util/error.h"

namespace vellora::fs_watch {
class IgnoreRules;
}

namespace vellora::core::api::file_ops {

namespace stdfs = std::filesystem;
using platform::FileSystem;

enum class Overwrite { Replace, Never };

// Equal component by component (a trailing or doubled separator makes no difference).
bool same_path(const stdfs::path& a, const stdfs::path& b);
// Same byte length and equal once ASCII A-Z are folded; not the same path.
bool differ_only_in_case(const stdfs::path& a, const stdfs::path& b);

// Moves a file or folder. A folder onto a folder merges the contents; a file
// onto a file replaces it (Replace) or is refused (Never, EntryAlreadyExists);
// a file onto a folder or the reverse is FileError "只允许同类型覆盖". A file
// replaced on one volume goes in the one rename; what a merge or a move from
// another volume replaces waits under a temporary name beside it until the
// move stands, and comes back when the move fails.
Result<void, Error> move_path(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                              Overwrite overwrite = Overwrite::Replace);
// move_path with both paths held as the watcher's runtime ignores for the
// call; a missing source or the same path does nothing.
Result<void, Error> move_path_locked(FileSystem& files, const fs_watch::IgnoreRules* ignores, const stdfs::path& source,
                                     const stdfs::path& target, Overwrite overwrite = Overwrite::Replace);
// A rename, copying across volumes; a refused rename of a locked or
// read-only source is FileError "操作失败，文件被锁定：'<source>'".
Result<void, Error> rename_path(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                                Overwrite overwrite = Overwrite::Replace);
// Copies then removes; a folder's contents go into the target folder.
Result<void, Error> move_across_volumes(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                                        Overwrite overwrite = Overwrite::Replace);
// Copies a file, or a folder's contents into the target folder. Symbolic
// links are copied as links, never followed.
Result<void, Error> copy_path(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                              Overwrite overwrite = Overwrite::Replace);
// Whether a file name is one a copy grows under before its rename into place,
// or one a replaced item waits under: ".vl-copy-" and six letters or digits.
bool is_copy_temp_name(std::string_view name);
// Renames `path` to the first free "-(n)" sibling and returns it; never
// replaces anything that appears there meanwhile.
Result<stdfs::path, Error> move_aside(FileSystem& files, const stdfs::path& path);

// What a file or folder is whatever its name: its volume and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of what `path` names itself (a link is not followed); none when nothing is there.
std::optional<FileIdentity> identity_of(FileSystem& files, const stdfs::path& path);
// Takes back a move of `own` from `from` to `to`. Someone else may have taken
// `to` meanwhile: only `own` goes back, from `to` or from beside it in the
// same folder, where a move aside puts it; another's file never does. An
// error when `own` is found in neither place or cannot go back.
Result<void, Error> move_back(FileSystem& files, const FileIdentity& own, const stdfs::path& to,
                              const stdfs::path& from);

}  // namespace vellora::core::api::file_ops
