// What every handler of a pulled operation shares: its log target, the
// reserved-id and name checks, the entry reads, the clash rename, and the
// disk steps that remove a local copy without losing what the cloud lacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core {
struct Context;
struct Stores;
struct FileSide;
struct LocalSide;
}

namespace vellora::core::syncer::remote::operation {

using db::Entry;
template <class T>
using OpResult = Result<T, Error>;
using MaybeEntry = std::optional<Entry>;

// "vellora_core::syncer::remote::operation::<module>".
std::string target_of(std::string_view module);

// Ids up to 10000 belong to the library itself.
inline bool is_reserved(std::int64_t id) { return id <= db::RESERVE_ID; }

// One path component: not empty, not "." or "..", no "/", "\" or NUL.
bool is_path_component(std::string_view name);
// True when `path`, made of the folder `parent_id` and `name`, may be
// written: the name is one component and passes the name check, is not one of
// the library's own folders at its root, the path passes the path check, the
// ignore patterns do not cover it, and it lies below the root (or the trash
// directory, for a folder in the trash).
bool is_valid_target(LocalSide& ctx, std::string_view name, const std::filesystem::path& path, std::int64_t parent_id);
// Lexically below `root` (not `root` itself).
bool is_below(const std::filesystem::path& path, const std::filesystem::path& root);

// Covered by the ignore rules and not inside the trash folder, which they
// cover as every hidden name though all in it is the library's own.
bool is_ignored_outside_trash(const LocalSide& ctx, const std::filesystem::path& path);

// The root, or the trash directory for a folder that lies in the trash.
std::filesystem::path base_folder_of(Stores& ctx, std::int64_t folder_id);
// The folder's path joined as text with a name that may be hostile: the
// result is only written after is_valid_target accepts it.
OpResult<std::filesystem::path> child_path(Stores& ctx, std::int64_t folder_id, const std::string& name);

OpResult<MaybeEntry> fetch_entry(Stores& ctx, std::int64_t id);
// Letter case of A to Z ignored.
OpResult<MaybeEntry> fetch_entry_by_name(Stores& ctx, std::int64_t parent_id, const std::string& name);

// A local entry other than `except_id` holding `name` in the folder is renamed
// to the first free name through the library's own rename (queued for the
// cloud when synchronised). `message` is logged with local_id, local_name and
// new_name (and `id` when given).
OpResult<void> make_room(LocalSide& ctx, std::string_view module, std::string_view message, std::int64_t parent_id,
                         const std::string& name, std::optional<std::int64_t> except_id);

// The name a pulled entry `incoming_id` takes in the folder when it wants
// `name`. Of two entries that want one name the one of the smaller id keeps it,
// on every device alike: a local holder of a greater id makes room as above;
// otherwise the holder keeps the name and the pulled entry is given the first
// free one (its caller sends that rename to the cloud). Two devices that made
// or gave one name at the same time so settle on the same names, where making
// room for each other renamed both without end.
OpResult<std::string> settle_name(LocalSide& ctx, std::string_view module, std::string_view message,
                                  std::int64_t parent_id, const std::string& name, std::int64_t incoming_id);

// Queues for the cloud the name a pulled entry took in place of its own.
OpResult<void> send_settled_name(LocalSide& ctx, const Entry& stored);

// The local copy at `path` of an entry that no longer keeps one (it became
// cloud-only): a file goes only when the cloud holds its content (REMOTE_BLOB)
// and the file still has the entry's content hash; a folder loses such files
// of its rows and goes once empty. Anything else is moved aside under a free
// name beside it, so the next scan imports it.
OpResult<void> drop_local_copy(LocalSide& ctx, std::string_view module, const Entry& entry,
                               const std::filesystem::path& path);

// Whatever stands at `path` is moved aside under a free name beside it.
OpResult<void> keep_aside(FileSide& ctx, std::string_view module, const std::filesystem::path& path);

// A folder's directory at `path`, made when missing, and what lstat tells of
// it. What else stands there (a link, a file the library does not hold) is
// first moved aside, so that nothing is written through it.
OpResult<platform::FsStat> make_folder_at(FileSide& ctx, std::string_view module, const std::filesystem::path& path);

// Moves the entry's file or folder from `source` to `dest` (nothing when the
// source is missing or both are one path). Whatever the library does not own
// at `dest` is first moved aside, never replaced; a change of letter case
// alone is a plain rename.
OpResult<void> move_into_place(FileSide& ctx, std::string_view module, const std::filesystem::path& source,
                               const std::filesystem::path& dest);

// The disk part of a delete of rows: the files the rows name (only-local
// rows excepted) go, folders go once empty; unknown and ignored files stay
// with the folders that hold them, each kept path logged. Read before the
// rows are deleted, applied after.
struct DeletePlan {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;  // deepest first
    std::vector<std::filesystem::path> kept;
};
OpResult<DeletePlan> plan_folder_delete(LocalSide& ctx, const Entry& folder, const std::filesystem::path& path);
OpResult<void> apply_delete_plan(FileSide& ctx, std::string_view module, const DeletePlan& plan);

}  // namespace vellora::core::syncer::remote::operation
