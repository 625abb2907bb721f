/*
 * Moves library entries between the normal, cloud-only and local-only sync modes and does what
 * each move needs on disk and in the cloud. The three update functions share one shape: fetch the
 * row, return early if the mode already holds, compare with the parent folder's mode, run checks,
 * change the database, then act on the result. Local copies go only after the cloud-only switch is
 * written, and that write repeats the checks itself. The walks that remove or create folders take
 * child folders from the shared folder cache, so the cache is switched before such a walk starts.
 */
#include "vellora_core/api/sync_mode.h"

#include <fcntl.h>

#include <system_error>
#include <unordered_set>

#include "platform/file_system.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/locked_fs.h"
#include "vellora_core/api/cached_writes.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/entry_time.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace fe = db::fe;
using db::EntryFlags;
using db::SyncMode;

namespace {

constexpr std::string_view kOnline = "update_entry_only_online";
constexpr std::string_view kLocal = "update_entry_only_local";
constexpr std::string_view kNormal = "update_entry_sync_normal";

// Held open for writing while the entry goes cloud-only; a shared lock probe
// fails while another program holds the file exclusively.
using OpenFile = platform::UniqueFd;

// A path that cannot be examined or is not a regular file gives an empty OpenFile and no error.
// For a regular file, a failed open or lock is an error, which stops the switch before the row is
// touched. The caller must keep the descriptor as long as the hold matters, since closing it drops
// the lock.
ApiResult<OpenFile> hold_for_write(platform::FileSystem& files, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    if (!st.ok() || !st.value().is_regular()) return OpenFile();
    // O_NOFOLLOW makes the open fail if a symlink has taken the file's place since the lstat.
    auto fd = files.open(path, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
    if (!fd.ok()) return err(Error::from_io(fd.error()));
    if (auto locked = files.lock(fd.value().get(), platform::FsLock::Shared, false); !locked.ok())
        return err(Error::from_io(locked.error()));
    return std::move(fd).value();
}

ApiResult<std::vector<Entry>> children_of(Stores& ctx, std::int64_t id) {
    VL_TRY(commit_pending(ctx));
    return ctx.database().with_connection<std::vector<Entry>>(
        [&](db::sqlite::Connection& c) { return fe::entries::find_children_with_conn(c, id); });
}

// A file is in the cloud with REMOTE and REMOTE_BLOB; a folder with REMOTE and
// every entry below it so.
ApiResult<bool> entry_synced(Stores& ctx, const Entry& e) {
    if (!is_folder(e)) return e.status.contains(EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    if (!e.status.contains(EntryFlags::REMOTE)) return false;
    VL_TRY_ASSIGN(std::vector<Entry> kids, children_of(ctx, e.id));
    // The first unsynced child ends the walk; an empty folder needs only its own REMOTE flag. This
    // pass is an early refusal, as switch_to_cloud_only checks again inside the write.
    for (const auto& k : kids) {
        VL_TRY_ASSIGN(bool ok, entry_synced(ctx, k));
        if (!ok) return false;
    }
    return true;
}

Error not_in_cloud(const Entry& e) {
    return is_folder(e) ? Error::user("文件夹内所有文件都同步到云端后才可设置为仅云端文件夹",
                                      "A folder can be set as cloud-only only once all files in it are synced to the cloud")
                        : Error::user("文件同步到云端后才可设置为仅云端文件",
                                      "A file can be set as cloud-only only once it is synced to the cloud");
}

// Whether the file at `path` is still the one its row describes, or gone: a
// file saved since its upload holds content the cloud does not have.
ApiResult<bool> file_as_recorded(platform::FileSystem& files, const Entry& e, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    if (!st.ok()) {
        // With no file on disk there is no local content to lose. Any other lstat failure leaves
        // the question open and is returned as an error.
        if (st.error() == std::errc::no_such_file_or_directory) return true;
        return err(Error::from_io(st.error()));
    }
    if (!st.value().is_regular()) return true;
    // A negative recorded size never matches, so such a file counts as changed and blocks the
    // removal.
    return e.size >= 0 && util::time::matches_recorded(e, st->inode, st->size, st->modified);
}

// Whether every item of the folder's directory that the library would take
// in is one of `kids`: a file not taken in yet is not in the cloud either.
ApiResult<bool> holds_only_entries(LocalSide& ctx, const Entry& folder, const std::vector<Entry>& kids) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, folder));
    const std::filesystem::path dir = abs.to_path_buf();
    auto items = ctx.files().list_dir(dir);
    if (!items.ok()) {
        if (items.error() == std::errc::no_such_file_or_directory) return true;
        return err(Error::from_io(items.error()));
    }
    std::unordered_set<std::string> names;
    for (const auto& k : kids) names.insert(k.name);
    for (const auto& item : items.value()) {
        // Items without metadata, symlinks and names that already have a row are skipped. With
        // kids {a.txt} and a directory holding a.txt and b.txt, only b.txt reaches the ignore
        // check, and unless it is ignored the answer is false.
        if (!item.meta || item.meta->is_symlink() || names.contains(item.name)) continue;
        if (!ctx.ignores.is_ignored_path(dir / item.name)) return false;
    }
    return true;
}

// The subtree as the database holds it now, checked on the writer's
// connection: every entry in the cloud and, when the local copies are to go,
// every file on disk as uploaded and (`strays_too`) no file there the library lacks.
ApiResult<bool> ready_for_cloud_only(LocalSide& ctx, db::sqlite::Connection& c, const Entry& root, bool keep_files,
                                     bool strays_too = true) {
    // An explicit stack replaces recursion, and `seen` lets each id through once, so the loop ends
    // even if parent links form a ring.
    std::unordered_set<std::int64_t> seen;
    std::vector<Entry> stack{root};
    while (!stack.empty()) {
        Entry e = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(e.id).second) continue;
        if (!is_folder(e)) {
            if (!e.status.contains(EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB)) return false;
            // With the local files kept, nothing on disk is removed, so the flags alone decide.
            if (keep_files) continue;
            VL_TRY_ASSIGN(paths::AbsPathBuf path, fe::fe_impl::entry_path(ctx.store, e));
            VL_TRY_ASSIGN(bool same, file_as_recorded(ctx.files(), e, path.to_path_buf()));
            if (!same) return false;
            continue;
        }
        if (!e.status.contains(EntryFlags::REMOTE)) return false;
        VL_TRY_ASSIGN(std::vector<Entry> kids, fe::entries::find_children_with_conn(c, e.id));
        if (!keep_files && strays_too) {
            VL_TRY_ASSIGN(bool known, holds_only_entries(ctx, e, kids));
            if (!known) return false;
        }
        for (auto& k : kids) stack.push_back(std::move(k));
    }
    return true;
}

// Both fields are empty when the row no longer exists, and both hold the same row when it was
// already cloud-only. The caller tells from `before` whether this call made the change.
struct Switched {
    MaybeEntry before;  // the row as checked
    MaybeEntry after;
};

// The check and the switch in one write: an entry that appears or changes in
// between can neither slip in unchecked nor lose its only copy.
ApiResult<Switched> switch_to_cloud_only(LocalSide& ctx, bool keep_files, std::int64_t id) {
    VL_TRY_ASSIGN(Switched done, ctx.database().execute<Switched>([&](db::sqlite::Connection& c,
                                                                        db::EventList* ev) -> ApiResult<Switched> {
        VL_TRY_ASSIGN(MaybeEntry now, fe::entries::fetch_entry_with_conn(c, id));
        // `is_hidden` holds the entry's SyncMode. A row that is gone or already switched is handed
        // back as it is, without an error.
        if (!now || now->is_hidden == SyncMode::OnlyOnline) return Switched{now, now};
        VL_TRY_ASSIGN(bool ready, ready_for_cloud_only(ctx, c, *now, keep_files));
        if (!ready) return err(not_in_cloud(*now));
        VL_TRY_ASSIGN(MaybeEntry after, fe::entries::set_entry_only_online_with_conn(c, *now, ev));
        return Switched{now, std::move(after)};
    }));
    // The cache follows only after the database write has succeeded; a failure above returns first
    // and leaves the cached modes as they were.
    if (done.after && is_folder(*done.after)) ctx.cache().set_subtree_only_online(done.after->id);
    return done;
}

}  // namespace

// Files are compared with their rows (keep_files false), but a file the library has no row for
// does not turn the answer to false (strays_too false). It goes through execute to read on the
// writer's connection, though it changes nothing.
ApiResult<bool> local_copies_in_cloud(LocalSide& ctx, const Entry& entry) {
    return ctx.database().execute<bool>([&](db::sqlite::Connection& c, db::EventList*) -> ApiResult<bool> {
        return ready_for_cloud_only(ctx, c, entry, false, false);
    });
}

namespace {

// The parent of a non-reserved parent id from the folder cache.
ApiResult<std::optional<SyncMode>> parent_mode(Stores& ctx, const Entry& e) {
    // An empty result means that no parent sets a limit: comparing it with any SyncMode gives
    // false, so the callers' parent checks pass.
    if (e.parent_id <= RESERVE_ID) return std::optional<SyncMode>{};
    auto parent = ctx.cache().get(e.parent_id);
    if (!parent) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(e.parent_id)));
    return std::optional<SyncMode>(parent->entry.is_hidden);
}

ApiResult<void> check_tree(Stores& ctx, const Entry& e) {
    VL_TRY_ASSIGN(paths::AbsPathBuf path, fe::fe_impl::entry_path(ctx.store, e));
    return check_entry_tree_at(ctx, e, path.to_path_buf());
}

// Records the inode and modification time found at `path`, so that the row describes the directory
// now on disk. It has to run after the directory is created.
ApiResult<void> sync_entry_inode(LocalSide& ctx, std::int64_t id, const std::filesystem::path& path) {
    auto st = ctx.files().stat(path);
    if (!st.ok()) return err(Error::from_io(st.error()));
    const std::int64_t mtime = util::time::to_millis(st.value().modified);
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_inner::update_entry_inode(ctx.database(), id,
                                                                       static_cast<std::int64_t>(st.value().inode), mtime));
    if (stored) refresh_cached_folder(ctx, *stored);
    return {};
}

}  // namespace

ApiResult<MaybeEntry> update_entry_only_online(LocalSide& ctx, bool keep_files, std::int64_t id) {
    // The root and the trash are never made cloud-only: that would remove the
    // local copies of the whole library.
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current || current->is_hidden == SyncMode::OnlyOnline) return current;
    VL_TRY_ASSIGN(std::optional<SyncMode> pm, parent_mode(ctx, *current));
    if (pm == SyncMode::OnlyLocal) return err(Error::user("设置失败，仅本地文件夹下不允许仅云端文件",
                                                          "Setting failed: a local-only folder allows no cloud-only files"));
    VL_TRY_ASSIGN(bool synced, entry_synced(ctx, *current));
    if (!synced) return err(not_in_cloud(*current));
    // Declared at function level so that the descriptor, and with it the lock, lasts through the
    // switch, the second comparison and the unlink. It stays empty for folders.
    OpenFile held;
    std::optional<paths::AbsPathBuf> file_path;
    if (!is_folder(*current)) {
        VL_TRY_ASSIGN(paths::AbsPathBuf path, fe::fe_impl::entry_path(ctx.store, *current));
        VL_TRY_ASSIGN(held, hold_for_write(ctx.files(), path.to_path_buf()));
        file_path = std::move(path);
    }
    log_info(kOnline, "API update entry OnlyOnline", {{"id", id}});
    VL_TRY_ASSIGN(Switched done, switch_to_cloud_only(ctx, keep_files, id));
    MaybeEntry stored = std::move(done.after);
    // Disk work follows only if this call made the switch. With keep_files, a vanished row or a
    // row found already cloud-only inside the write, the local copies are left alone.
    if (!stored || keep_files || !done.before || done.before->is_hidden == SyncMode::OnlyOnline) return stored;
    if (is_folder(*stored)) {
        VL_TRY(remove_local_folder(ctx, *stored));
        return stored;
    }
    // Saved over since the check: the row goes back as it was, so the file
    // stays and reads as changed, and its upload follows.
    if (file_path) {
        VL_TRY_ASSIGN(bool same, file_as_recorded(ctx.files(), *done.before, file_path->to_path_buf()));
        if (!same) {
            const Entry& was = *done.before;
            // The old inode and mtime are put back instead of being read again, because a fresh
            // stat would record the new content as known. If the row had mtime 1000 and the save
            // made it 2000, restoring 1000 keeps the two apart.
            VL_TRY(fe::fe_inner::update_entry_sync_normal(ctx.database(), id));
            VL_TRY(fe::fe_inner::update_entry_inode(ctx.database(), id, was.inode, was.mtime));
            if (was.status.contains(EntryFlags::LOCAL_BLOB))
                VL_TRY(fe::fe_inner::add_entry_status(ctx.database(), id, EntryFlags{EntryFlags::LOCAL_BLOB}));
            return err(not_in_cloud(*stored));
        }
    }
    VL_TRY(remove_local_file(ctx, *stored));
    return stored;
}

// Only a path that cannot be resolved is an error. A failed unlink is logged and still counts as
// success, so a folder removal goes on with the remaining files.
ApiResult<void> remove_local_file(LocalSide& ctx, const Entry& entry) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, entry));
    std::string path(abs.as_str());
    log_info(kOnline, "API FS remove file", {{"id", entry.id}, {"path", path}});
    auto guard = ctx.ignores.lockdown_exactly_one(path);
    // A missing file is no error.
    if (auto r = ctx.files().unlink(abs.to_path_buf()); !r.ok() && r.error() != std::errc::no_such_file_or_directory)
        log::emit(target_of(kOnline), log::Level::warn, "API FS failed to remove file",
                  {{"error", r.error().message()}, {"id", entry.id}, {"path", path}});
    return {};
}

// Works from the bottom up, since rmdir removes only an empty directory. For docs/sub/a.txt the
// order is unlink a.txt, rmdir sub, rmdir docs.
ApiResult<void> remove_local_folder(LocalSide& ctx, const Entry& folder) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, folder));
    for (const auto& child : ctx.cache().child_folders(folder.id)) VL_TRY(remove_local_folder(ctx, child.entry));
    VL_TRY_ASSIGN(std::vector<Entry> kids, children_of(ctx, folder.id));
    for (const auto& k : kids)
        if (!is_folder(k)) VL_TRY(remove_local_file(ctx, k));
    // A reserved folder is emptied of its entries, but its own directory stays.
    if (folder.id <= RESERVE_ID) return {};
    std::string path(abs.as_str());
    log_info(kOnline, "API FS remove folder", {{"id", folder.id}, {"path", path}});
    // Only the entries' files were removed; a folder that still holds files
    // the library does not know of (ignored, not yet imported) keeps them.
    auto guard = ctx.ignores.lockdown_exactly_one(path);
    if (auto r = ctx.files().rmdir(abs.to_path_buf()); !r.ok() && r.error() != std::errc::no_such_file_or_directory)
        log::emit(target_of(kOnline), log::Level::warn, "API FS failed to remove folder",
                  {{"error", r.error().message()}, {"id", folder.id}, {"path", path}});
    return {};
}

// The row is changed first, and the delete event is recorded only if a row came back. An entry
// that is already local-only returns early, so no second delete event is recorded.
ApiResult<MaybeEntry> update_entry_only_local(Stores& ctx, std::int64_t id) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current || current->is_hidden == SyncMode::OnlyLocal) return current;
    VL_TRY_ASSIGN(std::optional<SyncMode> pm, parent_mode(ctx, *current));
    if (pm == SyncMode::OnlyOnline) return err(Error::user("设置失败，仅云端文件夹下不允许仅本地文件",
                                                           "Setting failed: a cloud-only folder allows no local-only files"));
    VL_TRY(check_tree(ctx, *current));
    log_info(kLocal, "API update entry local", {{"id", id}});
    VL_TRY_ASSIGN(MaybeEntry stored, apply_only_local(ctx.store, id));
    if (!stored) return stored;
    // The event carries the revision after the stored one: a row at revision 4 gives a delete with
    // 5.
    VL_TRY(record_remote_event(ctx, stored->revision + 1, remote::op::DeleteEntry{id}));
    return stored;
}

// A parent in either special mode is refused, so a nested tree returns to normal from the top
// down.
ApiResult<MaybeEntry> update_entry_sync_normal(LocalSide& ctx, std::int64_t id) {
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current || current->is_hidden == SyncMode::Normal) return current;
    VL_TRY_ASSIGN(std::optional<SyncMode> pm, parent_mode(ctx, *current));
    if (pm == SyncMode::OnlyOnline) return err(Error::user("同步失败，请先同步父文件夹到本地",
                                                           "Sync failed: sync the parent folder to this computer first"));
    if (pm == SyncMode::OnlyLocal) return err(Error::user("同步失败，请先同步父文件夹到云端",
                                                          "Sync failed: sync the parent folder to the cloud first"));
    VL_TRY(check_tree(ctx, *current));
    log_info(kNormal, "API update entry sync", {{"id", id}});
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_inner::update_entry_sync_normal(ctx.database(), id));
    if (!stored) return stored;
    // The cached subtree is switched before either walk, because both read child folders from it.
    // `current` still has the old mode, which tells the side that needs the folders: the cloud
    // after local-only, the disk after cloud-only.
    if (is_folder(*stored)) {
        ctx.cache().set_subtree_sync_normal(id);
        if (current->is_hidden == SyncMode::OnlyLocal) VL_TRY(remote_create_folder(ctx, *stored));
        else if (current->is_hidden == SyncMode::OnlyOnline) VL_TRY(fs_create_folder(ctx, *stored));
    }
    return stored;
}

// A folder is announced before its children, so each create event follows that of its parent.
// Files are not walked. A reserved folder gets no create event but is still flagged REMOTE and
// descended into.
ApiResult<void> remote_create_folder(Stores& ctx, const Entry& folder) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, folder));
    log_info(kNormal, "API remote create folder", {{"id", folder.id}, {"path", std::string(abs.as_str())}});
    if (folder.id > RESERVE_ID)
        VL_TRY(record_remote_event(ctx, folder.revision, remote::op::CreateEntry{remote::RemoteEntry::from_entry(folder)}));
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_inner::add_entry_status(ctx.database(), folder.id, EntryFlags{EntryFlags::REMOTE}));
    if (stored) refresh_cached_folder(ctx, *stored);
    for (const auto& child : ctx.cache().child_folders(folder.id)) VL_TRY(remote_create_folder(ctx, child.entry));
    return {};
}

// Parents come first, because a directory cannot be made inside one that does not exist. A failure
// ends the walk, unlike in remove_local_folder, where a failed rmdir is only logged.
ApiResult<void> fs_create_folder(LocalSide& ctx, const Entry& folder) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::folder_path(ctx.store, folder.id));
    log_info(kNormal, "API fs create folder", {{"id", folder.id}, {"path", std::string(abs.as_str())}});
    if (folder.id > RESERVE_ID) {
        VL_TRY(create_dir_locked(ctx, abs.to_path_buf()));
        VL_TRY(sync_entry_inode(ctx, folder.id, abs.to_path_buf()));
    }
    for (const auto& child : ctx.cache().child_folders(folder.id)) VL_TRY(fs_create_folder(ctx, child.entry));
    return {};
}

}  // namespace vellora::core::api
