// Entries made from files on disk, the file identity an entry keeps (inode
// and mtime), and folder entries for folder paths. The facts of a file are
// read in a fixed order: content type, content hash, inode, size and mtime,
// file metadata; the first failure ends the operation and nothing is stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"
#include "libs/paths/paths.h"
#include "vellora_core/db/fe/cache.h"
#include "vellora_core/db/model.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::util {
// The 64-bit file index of a file or folder (links followed).
Result<std::uint64_t, std::error_code> file_inode(platform::FileSystem& files, const std::filesystem::path& path);
}  // namespace vellora::core::fs::util

namespace vellora::core::fs::path {

// A file entry, not stored: id unassigned, parent the root, SyncMode Normal.
Result<db::Entry, Error> entry_from_file(platform::FileSystem& files, const std::filesystem::path& path,
                                         const MediaReaders& readers);
// Built, given a new id and its parent folder (made when the library lacks
// it), and stored. The entry takes the parent's SyncMode.
Result<db::Entry, Error> create_entry_from_file(FsContext& ctx, const std::filesystem::path& path);
Result<db::Entry, Error> create_entry_from_file(FsContext& ctx, paths::AbsPath path);
// Reads the facts again and writes them to the existing entry.
Result<void, Error> update_entry_from_file(FsContext& ctx, const db::Entry& entry, const std::filesystem::path& path);
Result<void, Error> update_entry_from_file(FsContext& ctx, const db::Entry& entry, paths::AbsPath path);

// Records the file's identity when it changed; with an equal identity only a
// missing LOCAL_BLOB of a file is added. None when nothing was written.
Result<std::optional<db::Entry>, Error> sync_entry_inode(platform::FileSystem& files, db::fe::FeStore& store,
                                                         const db::Entry& entry, const std::filesystem::path& path);
Result<std::optional<db::Entry>, Error> sync_entry_inode(platform::FileSystem& files, db::fe::FeStore& store,
                                                         const db::Entry& entry, paths::AbsPath path);
// For a file brought as `entry`'s content: its identity and LOCAL_BLOB are
// written only while the stored entry still has that content hash. A change
// of content that came in meanwhile writes nothing; it, and an entry that is
// gone, give a FileError, so the entry as it is now is fetched in its turn.
Result<db::Entry, Error> sync_fetched_inode(platform::FileSystem& files, db::fe::FeStore& store, const db::Entry& entry,
                                            const std::filesystem::path& path);

// The cached folder at a path below the library root; Error::InvalidPath
// "Entry Path must prefix with library path: <path>" for a path outside it.
Result<std::optional<db::fe::CachedFolder>, Error> folder_by_path(const db::fe::FeStore& store, paths::AbsPath path);

// The entry (file or folder) at a path below the library root: its parent
// folder from the cache, then the row by name. Error::InvalidPath "Entry Path
// should be prefixed with library path: <path>" for a path outside it.
Result<std::optional<db::Entry>, Error> entry_by_path(const db::fe::FeStore& store, paths::AbsPath path);
// The folder entry at `path`, made with its missing ancestors (topmost first).
// The library root itself gives Error::InvalidPath "Can not create folder with root path".
Result<db::Entry, Error> get_or_create_folder(FsContext& ctx, paths::AbsPath path);
// The same with the folder creation given: (parent id, name) -> the new folder entry.
using FolderMaker = std::function<Result<db::Entry, Error>(std::int64_t parent_id, std::string name)>;
Result<db::Entry, Error> get_or_create_folder(const db::fe::FeStore& store, paths::AbsPath path, const FolderMaker& make);
// 1 for the library root, else the id of get_or_create_folder.
Result<std::int64_t, Error> folder_id_for_path(FsContext& ctx, paths::AbsPath path);

}  // namespace vellora::core::fs::path
