#include "vellora_core/api/create_folder.h"

#include "libs/paths/validate.h"
#include "vellora_core/api/entry_name.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/locked_fs.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/sort_entries.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
constexpr std::string_view kCreateFolderOp = "create_folder";

enum class OnDisk { Nothing, Directory, Other };

OnDisk what_is_at(platform::FileSystem& files, const std::filesystem::path& p) {
    auto st = files.lstat(p);
    if (!st.ok()) return OnDisk::Nothing;
    return st.value().is_dir() ? OnDisk::Directory : OnDisk::Other;
}

// Takes back a directory this call made when its rows could not be written,
// so that disk and library agree; a directory that gained content is kept.
void undo_new_dir(FileSide& ctx, const std::filesystem::path& dir) {
    auto guard = ctx.ignores.lockdown_exactly_one(dir.native());
    if (auto r = ctx.files().rmdir(dir); !r.ok() && r.error() != std::errc::no_such_file_or_directory)
        log::emit(target_of(kCreateFolderOp), log::Level::warn, "API FS failed to remove folder",
                  {{"error", r.error().message()}, {"path", dir.string()}});
}

// `name` has passed the check of its source. A folder the disk already has
// was seen by the watcher; one the user asks for must be one it follows.
ApiResult<Entry> create_checked_folder(LocalSide& ctx, std::int64_t parent_id, const std::string& name,
                                       std::optional<FolderPosition> position,
                                       const db::fe::NameHolds::Hold* caller_hold, bool from_user) {
    auto parent = ctx.cache().get(parent_id);
    if (!parent) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(parent_id)));
    const db::SyncMode mode = parent->entry.is_hidden;
    VL_TRY(check_root_name(parent_id, name));

    VL_TRY_ASSIGN(auto parent_path, db::fe::fe_impl::folder_path(ctx.store, parent_id));
    VL_TRY_ASSIGN(std::filesystem::path path, fs::path::join_name(parent_path.to_path_buf(), name));
    if (from_user) VL_TRY(check_followed_path(ctx, path, kCreateIgnored, kCreateIgnoredEnglish));
    if (ctx.cache().get_child_by_name(parent_id, name))
        return err(Error::with_text(ErrorKind::FolderAlreadyExists, path.string()));
    // Another creation of the name under way has not written its row yet:
    // its directory is neither this call's to take over nor to take back.
    // One that has ended is in the cache before it lets go of the name.
    const bool caller_holds = caller_hold && caller_hold->covers(parent_id, name);
    const db::fe::NameHolds::Hold held_name =
        caller_holds ? db::fe::NameHolds::Hold{} : ctx.name_holds->try_hold(parent_id, name);
    if ((!caller_holds && !held_name) || ctx.cache().get_child_by_name(parent_id, name))
        return err(Error::with_text(ErrorKind::FolderAlreadyExists, path.string()));

    std::optional<std::int64_t> inode, mtime;
    bool made_dir = false;
    // Until its rows are written, the folder is this call's: a scan of the
    // library that listed it first would make a row on which these fail.
    std::optional<fs_watch::LockdownGuard> held;
    if (mode != db::SyncMode::OnlyOnline) {
        held.emplace(ctx.ignores.hold_from_scan(path.native()));
        const OnDisk before = what_is_at(ctx.files(), path);
        // A file (or a link) of that name belongs to someone: the folder would
        // point at it. A plain directory not known yet is taken over.
        if (before == OnDisk::Other) return err(Error::with_text(ErrorKind::EntryAlreadyExists, path.string()));
        if (before == OnDisk::Nothing) log_info(kCreateFolderOp, "API FS create folder", {{"path", path.string()}});
        VL_TRY(create_dir_locked(ctx, path));
        made_dir = before == OnDisk::Nothing;
        auto st = ctx.files().stat(path);
        if (!st.ok()) return err(Error::from_io(st.error()));
        inode = static_cast<std::int64_t>(st.value().inode);
        mtime = util::time::to_millis(st.value().modified);
    }

    auto undo_on_failure = [&](Error e) -> ApiResult<Entry> {
        if (made_dir) undo_new_dir(ctx, path);
        return err(std::move(e));
    };

    auto id = ctx.flake->next_id();
    if (!id.ok()) return undo_on_failure(std::move(id).error());
    Entry entry = Entry::make_new();
    entry.id = *id;
    entry.parent_id = parent_id;
    entry.name = name;
    entry.kind = db::EntryKind::Folder;
    entry.content_type = "application/folder";
    entry.is_hidden = mode;
    entry.inode = inode;
    entry.mtime = mtime;

    Folder folder;
    folder.entry_id = entry.id;
    folder.revision = 1;
    folder.ranking = db::UNPLACED_RANKING;
    if (position) {
        auto r = sort_entries_ops::place_new_folder(ctx, entry.id, parent_id, position->at, position->before);
        if (!r.ok()) return undo_on_failure(std::move(r).error());
        folder.ranking = *r;
    }

    log_info(kCreateFolderOp, "API create folder entry", {{"id", entry.id}, {"parent_id", parent_id}, {"name", name}});
    auto created = db::fe::fe_inner::create_folder_entry(ctx.database(), folder, entry);
    if (!created.ok()) return undo_on_failure(std::move(created).error());
    auto [stored, stored_folder] = std::move(created).value();
    ctx.cache().insert_folder({stored, stored_folder});

    // A local-only folder stays out of the cloud until it goes back to normal
    // sync, which announces it then.
    if (mode == db::SyncMode::OnlyLocal) return stored;
    VL_TRY(queue_remote(ctx, stored.revision, ro::CreateEntry{syncer::remote::RemoteEntry::from_entry(stored)}));
    VL_TRY(queue_remote(ctx, stored_folder.revision, ro::UpdateFolderRanking{stored.id, stored_folder.ranking}));
    VL_TRY_ASSIGN(MaybeEntry flagged,
                  db::fe::fe_inner::add_entry_status(ctx.database(), stored.id, db::EntryFlags{db::EntryFlags::REMOTE}));
    if (flagged) refresh_cached_folder(ctx, *flagged);
    return stored;
}

}  // namespace

ApiResult<Entry> create_folder(LocalSide& ctx, std::int64_t parent_id, std::string_view raw_name,
                               std::optional<FolderPosition> position, const db::fe::NameHolds::Hold* held) {
    if (!ctx.cache().get(parent_id))
        return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(parent_id)));
    VL_TRY_ASSIGN(std::string name, normalize_entry_name(raw_name));
    // What the sanitiser leaves ("." or "..", blanks at an end) must still
    // pass as one name: the joined path may not leave the parent.
    if (auto v = paths::validate::validate_name(name); !v.ok()) return err(path_error(v.error()));
    return create_checked_folder(ctx, parent_id, name, position, held, true);
}

ApiResult<Entry> create_folder_on_disk(LocalSide& ctx, std::int64_t parent_id, std::string_view name) {
    if (auto v = paths::validate::validate_disk_name(name); !v.ok()) return err(path_error(v.error()));
    return create_checked_folder(ctx, parent_id, std::string(name), std::nullopt, nullptr, false);
}

}  // namespace vellora::core::api
