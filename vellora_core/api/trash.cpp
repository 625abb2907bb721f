/*
 * Checks a move to or from the trash in full before anything changes, then takes the disk step,
 * writes the row and queues the matching remote event, in that order. The disk step is a rename
 * where it can be, since a rename can be taken back if the row write fails or finds no row. Both
 * public operations hold the entry's turn from before the row is read until they return, so two
 * calls on one id run one after the other. Cloud-only entries and cloud-only destinations take no
 * rename: there the row moves and, at most, a local copy is removed.
 */
#include "vellora_core/api/trash.h"

#include <system_error>

#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/trash_paths.h"
#include "vellora_core/api/sync_mode.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/names.h"
#include "vellora_core/fs/check_tree.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/make_dir.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
namespace stdfs = std::filesystem;
using db::SyncMode;

// These names go through target_of to become the log targets of the two operations.
constexpr std::string_view kTrash = "move_entry_to_trash";
constexpr std::string_view kRestore = "restore_trash_entry";
// Each refusal exists in two languages and both texts go into Error::user together, so a change to
// one needs the same change to its partner.
constexpr std::string_view kTaken = "原目录已存在同名文件，请选择其他目录";
constexpr std::string_view kNoParent = "父目录不存在，请选择其他目录";
constexpr std::string_view kTakenEnglish =
    "A file of the same name already exists in the original folder: choose another folder";
constexpr std::string_view kNoParentEnglish = "The parent folder does not exist: choose another folder";

// Whether anything is at `p`. A look that fails for another reason than
// absence is an error: taken for "nothing there", a restore would leave the
// file in the trash folder under a row that says it is back.
ApiResult<bool> on_disk(FileSide& ctx, const stdfs::path& p) {
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // something at the path.
    auto st = ctx.files().lstat(p);
    if (st.ok()) return true;
    // not_a_directory means that a parent component of `p` is a plain file, so nothing can exist
    // at `p` itself.
    if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory) return false;
    return err(Error::from_io(st.error()));
}

// The entry's own file or folder, which its trash left where it was (its
// path was one the watcher leaves alone): no copy of it in the trash, and
// the item at `at` is of its kind and carries the identity its row records.
// It is what stands at the restore path, so it does not bar the way back.
ApiResult<bool> left_in_place(LocalSide& ctx, const Entry& entry, const stdfs::path& at) {
    // Without a recorded inode there is nothing to compare with, and a cloud-only entry has no
    // local item that could have stayed. False is the cautious answer: restore_path_taken then
    // treats whatever is at the path as foreign.
    if (!entry.inode || entry.is_hidden == SyncMode::OnlyOnline) return false;
    auto trashed = db::fe::fe_impl::entry_path(ctx.store, entry);
    if (!trashed.ok()) return false;
    VL_TRY_ASSIGN(const bool copy, on_disk(ctx, trashed.value().to_path_buf()));
    // A copy in the trash means the entry's item did move, so the item at `at` must belong to
    // something else.
    if (copy) return false;
    auto st = ctx.files().lstat(at);
    if (!st.ok()) return false;
    // The kind is compared as well as the number, because a file system may give a freed inode
    // number to a new item of another kind.
    if (is_folder(entry) ? !st.value().is_dir() : !st.value().is_regular()) return false;
    return static_cast<std::int64_t>(st.value().inode) == *entry.inode;
}

// True when something other than the entry's own item stands at `at`. A failed look is passed on
// as an error and does not count as free.
ApiResult<bool> restore_path_taken(LocalSide& ctx, const Entry& entry, const stdfs::path& at) {
    VL_TRY_ASSIGN(const bool taken, on_disk(ctx, at));
    if (!taken) return false;
    VL_TRY_ASSIGN(const bool own, left_in_place(ctx, entry, at));
    return !own;
}

// Log text for an optional id: the number, or the word None.
std::string trash_opt_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("None"); }

// The first name free in the destination folder of the library and, when the
// file goes there too, free on disk: a file the library does not know of is
// never replaced.
ApiResult<std::string> free_name(LocalSide& ctx, std::int64_t folder_id, const stdfs::path& dir, std::string name,
                                 bool check_disk) {
    // A name has to pass both tests in the same round. If a.jpg is free in the library but a stray
    // a.jpg lies on disk, the name becomes a-(1).jpg and goes back to the library check, since a
    // row may already hold that one.
    for (;;) {
        VL_TRY_ASSIGN(name, db::fe::fe_impl::get_available_name(ctx.database(), folder_id, name));
        if (!check_disk) return name;
        VL_TRY_ASSIGN(bool taken, on_disk(ctx, dir / name));
        if (!taken) return name;
        name = db::fe::fe_impl::next_available_name(name);
    }
}

// Logs why a restore was refused, with the path; the caller returns the user's message separately,
// and that message carries no path.
void restore_refused(std::string_view what, const std::string& path) {
    log::emit(target_of(kRestore), log::Level::error, std::string("API restore trash entry failed, ") + std::string(what) + path,
              {});
}

// Rewords RemoteNotFound alone as a message about an unsynced entry. Other errors pass through
// unchanged, so that a database or disk failure is not reported as a sync problem.
ApiResult<void> map_unsynced(ApiResult<void> r, std::string_view message, std::string_view english) {
    if (r.ok()) return r;
    if (r.error().kind() == ErrorKind::RemoteNotFound) return err(Error::user(std::string(message), std::string(english)));
    return r;
}

}  // namespace

std::optional<std::string> folder_relative_path_text(const db::fe::FeStore& store, std::int64_t folder_id) {
    // The root is answered before the cache is asked. Its empty text is a real answer and differs
    // from none, which stands for a folder with no path to record.
    if (folder_id == db::ROOT_ID) return std::string();
    if (folder_id == db::TRASH_ID || store.cache->is_in_trash(folder_id)) return std::nullopt;
    auto rel = store.cache->relative_path(folder_id);
    if (!rel) return std::nullopt;
    return rel->generic_string();
}

// Runs in four stages: refusals, the choice of a free name, the disk step, then the row and its
// remote event. Success with nothing done is the answer for an unknown id and for an entry that is
// already where it should go.
ApiResult<void> move_entry_to_trash(LocalSide& ctx, bool as_backup, std::int64_t id,
                                    std::optional<std::int64_t> to_parent_id) {
    VL_TRY(check_not_reserved(id));
    // The turn has to come before the fetch. A second call for the same id then reads the row as
    // the first call left it and stops at the checks for an entry already in place, instead of
    // moving the file again under a counter name.
    const auto turn = ctx.entry_turns->take(id);
    VL_TRY_ASSIGN(MaybeEntry found, fetch_entry(ctx, id));
    if (!found) return {};
    const Entry entry = std::move(*found);
    const bool online = entry.is_hidden == SyncMode::OnlyOnline;
    if (!online) {
        VL_TRY(commit_pending(ctx));
        VL_TRY(fs::validate::check_entry_tree(ctx.store, entry));
    }
    const std::int64_t dest = to_parent_id.value_or(db::TRASH_ID);
    // Already there: nothing to move (also an entry trashed before, or one
    // inside a trashed folder, whose file the trash folder already holds).
    if (dest == entry.parent_id) return {};
    // This applies only when no destination was given; a call that names a folder can still move
    // an entry out of a trashed folder.
    if (!to_parent_id && ctx.cache().is_in_trash(entry.parent_id)) return {};
    bool into_online = false;
    if (to_parent_id) {
        if (dest <= 0) return err(Error::user("无法移到此位置", "Cannot move to this place"));
        // Destinations up to RESERVE_ID skip the ancestor and folder checks below, which are meant
        // for ordinary folders.
        if (dest > RESERVE_ID) {
            // The refusal also has to catch a folder moved into itself: moving 20001 to 20001
            // gives the same message as moving it to its child 20002.
            auto ancestors = ctx.cache().ancestor_ids(dest);
            if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
                return err(Error::user("无法将父文件夹移到子文件夹", "Cannot move a parent folder into its own subfolder"));
            auto folder = ctx.cache().get(dest);
            if (!folder) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(dest)));
            // Moving a local entry into a cloud-only folder deletes the local copy later on, so
            // two things must hold first: the entry is uploaded, and what is on disk now is what
            // the cloud has. The second check catches a file saved again after its upload.
            if (folder->entry.is_hidden == SyncMode::OnlyOnline && !online) {
                VL_TRY(map_unsynced(ensure_entry_uploaded(ctx, entry), "无法将未同步的文件项移动到仅云端文件夹",
                                     "Cannot move an entry that is not synced into a cloud-only folder"));
                VL_TRY_ASSIGN(bool in_cloud, local_copies_in_cloud(ctx, entry));
                if (!in_cloud)
                    return err(Error::user("无法将未同步的文件项移动到仅云端文件夹",
                                           "Cannot move an entry that is not synced into a cloud-only folder"));
                into_online = true;
            }
        }
    }

    log_info(kTrash, "API move entry to trash", {{"id", id}, {"to_parent_id", trash_opt_text(to_parent_id)}});

    // A failure here is kept and not returned. It matters only if a disk step is due, and even
    // then it is logged and the row still moves.
    auto source = db::fe::fe_impl::entry_path(ctx.store, entry);
    VL_TRY_ASSIGN(paths::AbsPathBuf dest_dir, db::fe::fe_impl::folder_path(ctx.store, dest));
    const bool disk = !online && !as_backup;
    const std::string wanted =
        as_backup ? name_with_suffix(entry.name, "删除备份-" + util::time::compact_stamp(*ctx.clock)) : entry.name;
    // The disk is checked only when a file may land in the destination. For a backup, a cloud-only
    // entry or a move into a cloud-only folder, a free name in the library is enough.
    VL_TRY_ASSIGN(std::string name, free_name(ctx, dest, dest_dir.to_path_buf(), wanted, disk && !into_online));
    // Stays empty when the name is kept; the queued event then carries a null to_name.
    std::optional<std::string> new_name;
    if (name != entry.name) new_name = name;
    const std::optional<std::string> source_text = folder_relative_path_text(ctx.store, entry.parent_id);

    // Declared outside the disk block so that the guard also covers the row write and a possible
    // move back, and is released on each way out of the function.
    std::optional<fs_watch::LockdownGuard> guard;
    std::optional<std::pair<stdfs::path, stdfs::path>> moved;  // (from, to), undone when the row stays
    if (disk) {
        if (!source.ok()) {
            log::emit(target_of(kTrash), log::Level::warn, "API FS failed to move entry to trash: source not exist",
                      {{"id", id}});
        } else if (const auto sp = source.value().to_path_buf(); is_ignored_path(ctx, sp)) {
            log::emit(target_of(kTrash), log::Level::debug, "API FS skip moving ignored entry to trash",
                      {{"id", id}, {"source_path", sp.string()}});
        } else if (into_online) {
            log_info(kTrash, "API FS remove entry when moving to online folder",
                     {{"id", id}, {"source_path", sp.string()}});
            guard.emplace(ctx.ignores.lockdown(sp.native()));
            // Only the files of entries (all in the cloud, checked above) go;
            // a folder holding files the library does not know of stays.
            VL_TRY(is_folder(entry) ? remove_local_folder(ctx, entry) : remove_local_file(ctx, entry));
        } else {
            VL_TRY_ASSIGN(stdfs::path target, fs::path::join_name(dest_dir.to_path_buf(), name));
            log_info(kTrash, "API FS rename entry", {{"source_path", sp.string()}, {"target_path", target.string()}});
            // Exactly the two ends of the rename are covered, not the folders around them.
            guard.emplace(ctx.ignores.lockdown_exactly({sp.native(), target.native()}));
            // The name was free a moment ago, but another program may have taken it since.
            // Overwrite::Never turns that into an error before the row is touched.
            VL_TRY(file_ops::move_path(ctx.files(), sp, target, file_ops::Overwrite::Never));
            // Set only after the rename has succeeded, so the undo below never tries to reverse a
            // move that did not happen.
            moved.emplace(sp, target);
        }
    }

    auto stored = db::fe::fe_impl::move_entry_to_trash(ctx.store, id, dest, new_name, source_text,
                                                       util::time::now(*ctx.clock));
    // Two outcomes share the undo: a failed write, returned as an error, and a row that no longer
    // exists, which counts as success. If the move back fails too, that is only logged and the
    // database error is still the one returned.
    if (!stored.ok() || !stored.value()) {
        // The row keeps its place: so does the file.
        if (moved) {
            auto back = file_ops::move_path(ctx.files(), moved->second, moved->first, file_ops::Overwrite::Never);
            if (!back.ok())
                log::emit(target_of(kTrash), log::Level::warn, "API FS failed to move entry back from trash",
                          {{"id", id}, {"error", back.error().log_text()}});
        }
        if (!stored.ok()) return err(std::move(stored).error());
        return {};
    }
    // The entry takes on the mode of its new parent, which may change is_hidden. The choice of
    // event below therefore compares the entry as it was before with the row as it is now.
    VL_TRY_ASSIGN(const Entry now, move_entry_ops::follow_parent_mode(ctx.store, std::move(*stored.value())));
    // An entry that has just become local-only leaves the cloud, so a delete is queued in place of
    // the move. Otherwise only entries the cloud knows get an event, and an unsynced file queues
    // nothing.
    if (entry.is_hidden != SyncMode::OnlyLocal && now.is_hidden == SyncMode::OnlyLocal) {
        VL_TRY(queue_remote(ctx, now.revision, ro::DeleteEntry{id}));
    } else if (is_remote(now)) {
        VL_TRY(queue_remote(ctx, now.revision, ro::MoveEntryToTrash{id, now.parent_id, new_name, source_text, now.updated_at}));
    }
    return {};
}

// Makes every check that can refuse before restore_entry touches the disk, so a refused restore
// leaves file and row in the trash. The checks run from the outside in: the parent folder, then
// the disk path, then the name in the library.
ApiResult<MaybeEntry> restore_trash_entry(LocalSide& ctx, const Workers& workers, std::int64_t id) {
    VL_TRY(check_not_reserved(id));
    const auto turn = ctx.entry_turns->take(id);
    VL_TRY_ASSIGN(MaybeEntry found, fetch_entry(ctx, id));
    if (!found || found->is_deleted) return MaybeEntry{};
    const Entry entry = std::move(*found);
    // An entry outside the trash has no place to go back to.
    if (entry.parent_id != db::TRASH_ID && !ctx.cache().is_in_trash(entry.parent_id))
        return err(Error::make(ErrorKind::UnsupportedEntryOperation));

    // An absent or empty source path is normal and means the root. Only a path that is present but
    // unusable is logged, because restore_path falls back to the root without a word.
    if (entry.source_path && !entry.source_path->empty() && !source_path_usable(*entry.source_path))
        log::emit(target_of(kRestore), log::Level::warn, "API restore source path unusable, restoring to the root",
                  {{"id", id}, {"source_path", *entry.source_path}});
    VL_TRY_ASSIGN(paths::AbsPathBuf restore_abs, restore_path(ctx.store, entry));
    const stdfs::path restore = restore_abs.to_path_buf();
    VL_TRY(commit_pending(ctx));
    VL_TRY(check_entry_tree_at(ctx, entry, restore));
    const stdfs::path parent = restore.parent_path();
    std::int64_t folder_id = db::ROOT_ID;
    // A parent equal to the library root needs no folder lookup, and folder_id keeps its initial
    // ROOT_ID.
    if (parent == ctx.store.root_path.to_path_buf()) {
        VL_TRY_ASSIGN(const bool taken, restore_path_taken(ctx, entry, restore));
        if (taken) {
            restore_refused("restore path already exist, path: ", restore.string());
            return err(Error::user(std::string(kTaken), std::string(kTakenEnglish)));
        }
    } else {
        auto parent_abs = paths::AbsPathBuf::try_from_path_buf(parent);
        if (!parent_abs.ok()) return err(path_error(parent_abs.error()));
        VL_TRY_ASSIGN(auto folder, fs::path::folder_by_path(ctx.store, parent_abs.value().as_abs_path()));
        if (!folder) {
            restore_refused("parent folder not exist in DB, path: ", parent.string());
            return err(Error::user(std::string(kNoParent), std::string(kNoParentEnglish)));
        }
        // A cloud-only parent need not exist on disk, so neither the directory nor the restore
        // path is looked at. A local entry must be uploaded first, because its trashed copy is
        // removed after the row is stored.
        if (folder->entry.is_hidden == SyncMode::OnlyOnline) {
            if (entry.is_hidden != SyncMode::OnlyOnline)
                VL_TRY(map_unsynced(ensure_entry_uploaded(ctx, entry), "无法将未同步的文件项恢复到仅云端文件夹",
                                     "Cannot restore an entry that is not synced into a cloud-only folder"));
        } else {
            // The row of a folder can outlive its directory, so the disk is asked too. The restore
            // does not recreate a missing parent.
            auto parent_st = ctx.files().stat(parent);
            if (!parent_st.ok() || !parent_st.value().is_dir()) {
                restore_refused("parent folder not exist in FS, path: ", parent.string());
                return err(Error::user(std::string(kNoParent), std::string(kNoParentEnglish)));
            }
            VL_TRY_ASSIGN(const bool taken, restore_path_taken(ctx, entry, restore));
            if (taken) {
                restore_refused("restore path already exist, path: ", restore.string());
                return err(Error::user(std::string(kTaken), std::string(kTakenEnglish)));
            }
        }
        folder_id = folder->entry.id;
    }
    // The disk checks miss library entries that have no file here, so the name is looked up in the
    // rows as well. In the tests DUP.png bars the restore of dup.png.
    VL_TRY_ASSIGN(auto clash, db::fe::run_expect<db::fe::reply::MaybeEntry>(
                                  ctx.database(), db::fe::op::FetchEntry{db::fe::op::ByName{folder_id, entry.name, true}}));
    if (clash && clash->id != entry.id) return err(Error::with_text(ErrorKind::EntryAlreadyExists, restore.string()));

    log_info(kRestore, "API restore trash entry", {{"id", id}, {"to_parent_id", folder_id}});
    VL_TRY_ASSIGN(MaybeEntry restored,
                  restore_trash_entry_ops::restore_entry(ctx, workers, entry, folder_id, util::time::now(*ctx.clock)));
    // None means the row vanished during the restore; restore_entry has already reversed its disk
    // step, so no event is queued.
    if (!restored) return restored;
    const Entry& now = *restored;
    if (entry.is_hidden != SyncMode::OnlyLocal && now.is_hidden == SyncMode::OnlyLocal) {
        VL_TRY(queue_remote(ctx, now.revision, ro::DeleteEntry{id}));
    } else if (is_remote(now)) {
        VL_TRY(queue_remote(ctx, now.revision, ro::RestoreTrashEntry{id, now.parent_id, now.updated_at}));
    }
    return restored;
}

namespace restore_trash_entry_ops {

// Chooses one disk action, writes the row, and reverses the action if the row was not written.
// Steps that cannot be reversed, such as removing the trashed copy or asking for a new download,
// wait until the row is stored.
ApiResult<MaybeEntry> restore_entry(LocalSide& ctx, const Workers& workers, const Entry& entry,
                                    std::int64_t to_parent_id, db::DateTime updated_at) {
    const bool entry_online = entry.is_hidden == SyncMode::OnlyOnline;
    const auto dest = ctx.cache().get(to_parent_id);
    const bool into_online = dest && dest->entry.is_hidden == SyncMode::OnlyOnline;
    const auto trashed = db::fe::fe_impl::entry_path(ctx.store, entry);  // the copy in the trash

    // The disk step that can be undone comes first, so that a failed row
    // write leaves the file where the row says it is.
    enum class Undo { None, MoveBack, RemoveDir };
    // These flags carry the choice made before the row write to the code after it: `undo` says how
    // to reverse it, `refetch` that the content must be fetched, `in_place` that the item needs no
    // move.
    Undo undo = Undo::None;
    bool refetch = false;
    bool in_place = false;  // nothing to move: the item never left
    stdfs::path from, to;
    std::optional<fs_watch::LockdownGuard> guard;
    if (!entry_online && !into_online) {
        VL_TRY_ASSIGN(paths::AbsPathBuf dir, db::fe::fe_impl::folder_path(ctx.store, to_parent_id));
        VL_TRY_ASSIGN(to, fs::path::join_name(dir.to_path_buf(), entry.name));
        if (!trashed.ok()) {
            log::emit(target_of(kRestore), log::Level::warn, "FS failed to restore trash entry: source not exist",
                      {{"id", entry.id}});
        } else {
            from = trashed.value().to_path_buf();
            VL_TRY_ASSIGN(const bool present, on_disk(ctx, from));
            // Only a missing trashed copy raises the question whether the item ever left. If it
            // did not, it is kept as it stands; if it did, a file is fetched again and a folder is
            // created empty.
            if (!present) {
                VL_TRY_ASSIGN(in_place, left_in_place(ctx, entry, to));
            }
            if (in_place) {
                log_info(kRestore, "FS restore entry left in place", {{"path", to.string()}});
            } else if (!is_folder(entry) && !present) {
                // Nothing is queued yet: if the row write fails, no fetch is started for an entry
                // still in the trash.
                refetch = true;
            } else if (!is_folder(entry)) {
                log_info(kRestore, "FS restore trash file", {{"from_path", from.string()}, {"to_path", to.string()}});
                guard.emplace(ctx.ignores.lockdown_exactly({from.native(), to.native()}));
                VL_TRY(file_ops::move_path(ctx.files(), from, to, file_ops::Overwrite::Never));
                undo = Undo::MoveBack;
            } else if (!present) {
                log_info(kRestore, "FS restore new trash folder", {{"to_path", to.string()}});
                VL_TRY(fs::util::ensure_dir_locked(ctx.files(), ctx.ignores, to));
                undo = Undo::RemoveDir;
            } else {
                log_info(kRestore, "FS rename trash entry", {{"from_path", from.string()}, {"to_path", to.string()}});
                guard.emplace(ctx.ignores.lockdown_exactly({from.native(), to.native()}));
                VL_TRY(file_ops::move_path(ctx.files(), from, to, file_ops::Overwrite::Never));
                undo = Undo::MoveBack;
            }
        }
    }

    auto stored = db::fe::fe_inner::restore_trash_entry(ctx.database(), entry.id, to_parent_id, updated_at);
    if (!stored.ok() || !stored.value()) {
        // Reverses exactly the step taken above. The move back refuses to overwrite, and rmdir
        // removes only an empty directory, so content that arrived in the meantime is kept.
        if (undo == Undo::MoveBack) {
            auto back = file_ops::move_path(ctx.files(), to, from, file_ops::Overwrite::Never);
            if (!back.ok())
                log::emit(target_of(kRestore), log::Level::warn, "FS failed to move entry back to trash",
                          {{"id", entry.id}, {"error", back.error().log_text()}});
        } else if (undo == Undo::RemoveDir) {
            (void)ctx.files().rmdir(to);  // only the empty folder made above
        }
        if (!stored.ok()) return err(std::move(stored).error());
        return MaybeEntry{};
    }
    VL_TRY_ASSIGN(Entry now, move_entry_ops::follow_parent_mode(ctx.store, std::move(*stored.value())));
    if (entry_online) return MaybeEntry{std::move(now)};

    // Deletion comes after the row write because it has no undo; had the write failed, the trashed
    // copy would still be there.
    if (into_online) {
        // The cloud holds the content: the trashed copy goes instead of back.
        if (!trashed.ok()) {
            log::emit(target_of(kRestore), log::Level::warn, "FS failed to remove trash entry: source not exist",
                      {{"id", entry.id}});
            return MaybeEntry{std::move(now)};
        }
        const stdfs::path s = trashed.value().to_path_buf();
        log_info(kRestore, "API FS remove trash entry", {{"path", s.string()}});
        // lstat keeps a symbolic link on the file branch, so the link itself is removed and not
        // the directory it points to.
        if (auto st = ctx.files().lstat(s); st.ok() && st.value().is_dir())
            VL_TRY(fs::util::remove_dir_all_locked(ctx.files(), ctx.ignores, s));
        else
            VL_TRY(fs::util::remove_file_locked(ctx.files(), ctx.ignores, s));
        return MaybeEntry{std::move(now)};
    }

    if (refetch) {
        // The pipeline fetches the content again.
        if (workers.entry_state) workers.entry_state->enqueue(entry.id);
    } else if (undo != Undo::None || in_place) {
        // A new directory has a new inode, and left_in_place later relies on the recorded one, so
        // the identity is taken from disk again. For a file the row is read afresh first. The
        // updated row replaces `now`, so the caller queues and returns the latest state.
        if (!is_folder(now)) {
            VL_TRY_ASSIGN(MaybeEntry fresh, fetch_entry(ctx, entry.id));
            if (fresh) {
                VL_TRY_ASSIGN(MaybeEntry synced, fs::path::sync_entry_inode(ctx.files(), ctx.store, *fresh, to));
                if (synced) now = std::move(*synced);
            }
        } else if (ctx.cache().get(entry.id)) {
            VL_TRY_ASSIGN(MaybeEntry synced, fs::path::sync_entry_inode(ctx.files(), ctx.store, now, to));
            if (synced) now = std::move(*synced);
        }
    }
    return MaybeEntry{std::move(now)};
}

}  // namespace restore_trash_entry_ops

}  // namespace vellora::core::api
