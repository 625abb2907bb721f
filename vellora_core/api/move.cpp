#include "vellora_core/api/move.h"


#include "libs/paths/validate.h"
#include "vellora_core/api/entry_name.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/sync_mode.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
constexpr std::string_view kMoveOp = "move_entry";

ApiResult<void> uploaded_at_depth(Stores& ctx, const Entry& entry, int depth) {
    using F = db::EntryFlags;
    const bool ok = is_folder(entry) ? entry.status.contains(F::REMOTE)
                                     : entry.status.contains(F::REMOTE | F::REMOTE_BLOB);
    if (!ok) return err(Error::make(ErrorKind::RemoteNotFound));
    if (!is_folder(entry)) return {};
    if (depth > 4096) return err(Error::make(ErrorKind::RemoteNotFound));
    VL_TRY_ASSIGN(auto children, db::fe::find_children(ctx.database(), entry.id));
    for (const auto& c : children) VL_TRY(uploaded_at_depth(ctx, c, depth + 1));
    return {};
}

// The file at `path` is still the one the library recorded for `entry`: the
// same file identity and size. Only such a file may be overwritten when the
// user chose to replace that entry.
bool is_recorded_file(platform::FileSystem& files, const Entry& entry, const std::filesystem::path& path) {
    if (is_folder(entry) || !entry.inode) return false;
    auto st = files.lstat(path);
    if (!st.ok() || !st.value().is_regular() || entry.size < 0 || st.value().size != static_cast<std::uint64_t>(entry.size))
        return false;
    auto id = fs::util::file_inode(files, path);
    return id.ok() && static_cast<std::int64_t>(*id) == *entry.inode;
}

}  // namespace

ApiResult<void> ensure_entry_uploaded(Stores& ctx, const Entry& entry) { return uploaded_at_depth(ctx, entry, 0); }

namespace move_entry_ops {

ApiResult<Entry> follow_parent_mode(db::fe::FeStore& store, Entry moved) {
    auto parent = store.cache->get(moved.parent_id);
    const db::SyncMode mode = parent ? parent->entry.is_hidden : db::SyncMode::Normal;
    if (mode != db::SyncMode::Normal && moved.is_hidden != mode) {
        VL_TRY_ASSIGN(MaybeEntry fresh, db::fe::run_expect<db::fe::reply::MaybeEntry>(
                                            store.database, db::fe::op::FetchEntry{db::fe::op::ById{moved.id}}));
        if (fresh) moved = std::move(*fresh);
    }
    if (is_folder(moved)) {
        store.cache->update_entry(moved);
        if (moved.is_hidden == mode && mode == db::SyncMode::OnlyOnline) store.cache->set_subtree_only_online(moved.id);
        if (moved.is_hidden == mode && mode == db::SyncMode::OnlyLocal) store.cache->set_subtree_only_local(moved.id);
    }
    return moved;
}

ApiResult<MaybeEntry> apply_move(db::fe::FeStore& store, std::int64_t id, std::int64_t to_parent_id,
                                 std::optional<std::string> name, std::optional<std::int64_t> ranking,
                                 db::DateTime updated_at) {
    VL_TRY_ASSIGN(auto e, db::fe::fe_inner::move_entry(store.database, id, to_parent_id, std::move(name), ranking, updated_at));
    if (!e) return e;
    VL_TRY_ASSIGN(Entry now, follow_parent_mode(store, std::move(*e)));
    return MaybeEntry{std::move(now)};
}

}  // namespace move_entry_ops

ApiResult<MaybeEntry> move_entry(Context& ctx, bool source, std::int64_t id, std::int64_t to_parent_id,
                                 std::optional<std::int64_t> ranking, NameConflictAction conflict) {
    if (id == to_parent_id) return MaybeEntry{};
    VL_TRY(check_not_reserved(id));
    if (to_parent_id <= 0) return err(Error::user("无法移到此位置", "Cannot move to this place"));
    auto ancestors = ctx.cache().ancestor_ids(to_parent_id);
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
        return err(Error::user("无法将父文件夹移到子文件夹", "Cannot move a parent folder into its own subfolder"));
    auto target_folder = ctx.cache().get(to_parent_id);
    if (!target_folder && to_parent_id > RESERVE_ID)
        return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(to_parent_id)));
    VL_TRY_ASSIGN(MaybeEntry loaded, fetch_entry(ctx, id));
    if (!loaded) return MaybeEntry{};
    const Entry entry = std::move(*loaded);
    if (entry.parent_id == to_parent_id && (!ranking || *ranking == entry.ranking)) return MaybeEntry{entry};

    // The checks below read on pooled connections: they must see this
    // caller's own writes.
    VL_TRY(commit_pending(ctx));
    const bool entry_online = entry.is_hidden == db::SyncMode::OnlyOnline;
    bool into_online = false;
    if (target_folder && target_folder->entry.is_hidden == db::SyncMode::OnlyOnline && !entry_online) {
        auto up = ensure_entry_uploaded(ctx, entry);
        if (!up.ok()) {
            if (up.error().kind() == ErrorKind::RemoteNotFound)
                return err(Error::user("无法将未同步的文件项移动到仅云端文件夹",
                                       "Cannot move an entry that is not synced into a cloud-only folder"));
            return err(std::move(up).error());
        }
        VL_TRY_ASSIGN(bool in_cloud, local_copies_in_cloud(ctx, entry));
        if (!in_cloud)
            return err(Error::user("无法将未同步的文件项移动到仅云端文件夹",
                                   "Cannot move an entry that is not synced into a cloud-only folder"));
        into_online = true;
    }
    VL_TRY_ASSIGN(auto folder_path, db::fe::fe_impl::folder_path(ctx.store, to_parent_id));
    std::string name = entry.name;
    std::optional<Entry> replaced;
    // The user's move holds its name in the target folder before the rows
    // are asked and until its row is written: another move, rename or
    // creation of that name meanwhile finds it taken, though no row lists it.
    db::fe::NameHolds::Hold held_name;
    if (!source && entry.parent_id != to_parent_id) held_name = ctx.name_holds->try_hold(to_parent_id, name);
    const bool being_taken = !source && entry.parent_id != to_parent_id && !held_name;
    // A move the disk already made clashes only with a row of the very name:
    // a twin in another letter case is a file of its own beside it.
    MaybeEntry clash;
    if (!being_taken) {
        VL_TRY_ASSIGN(clash, db::fe::run_expect<db::fe::reply::MaybeEntry>(
                                 ctx.database(), db::fe::op::FetchEntry{db::fe::op::ByName{to_parent_id, name, !source}}));
    }
    if ((clash && clash->id != entry.id) || being_taken) {
        if (conflict == NameConflictAction::Abort || (conflict == NameConflictAction::Replace && !clash)) {
            // Without a row there is nothing to replace yet, and the name is no less taken.
            auto p = (folder_path.to_path_buf() / name).string();
            log::emit(target_of(kMoveOp), log::Level::warn, "API failed to move entry: target already exist",
                      {{"id", id},
                       {"old_id", clash ? clash->id : 0},
                       {"old_name", clash ? clash->name : name},
                       {"path", p}});
            return err(Error::with_text(ErrorKind::EntryAlreadyExists, p));
        }
        // Replace drops the entry found for the file that overwrites its own;
        // one whose name differs in letter case only has another file on this
        // file system, which would stay without its row: both are kept.
        if (conflict == NameConflictAction::Rename || clash->name != name) {
            if (source) {
                VL_TRY_ASSIGN(name, db::fe::fe_impl::get_available_name(ctx.database(), to_parent_id, name));
            } else {
                held_name.release();
                VL_TRY_ASSIGN(held_name, hold_available_name(ctx, to_parent_id, name));
            }
        } else {
            replaced = *clash;
        }
    }
    if (auto r = paths::validate::check_relative(std::filesystem::path(name)); !r.ok()) return err(path_error(r.error()));
    VL_TRY(check_root_name(to_parent_id, name));
    const std::filesystem::path target = folder_path.to_path_buf() / name;
    // The watcher and the scans skip such a place: the moved row would no
    // longer follow its file.
    if (!source && (entry.parent_id != to_parent_id || name != entry.name))
        VL_TRY(check_followed_path(ctx, target, "移动失败 资源库会忽略这个位置",
                                   "Move failed: the library ignores this place"));
    if (entry.parent_id != to_parent_id || name != entry.name) VL_TRY(check_entry_tree_for(ctx, entry, target, source));
    // The old entry leaves the library only once the move is known to be
    // possible; when it cannot be dropped, the move stops (its row would
    // hold the name the moved entry needs). Where the move renames on disk,
    // that rename comes first: one the disk refuses keeps the old entry,
    // row and file.
    const bool renames_on_disk = !source && !entry_online && !into_online;
    auto drop_replaced = [&]() -> ApiResult<void> {
        if (!replaced || !ctx.local_entry_missing) return {};
        auto r = ctx.local_entry_missing(ctx, *replaced);
        if (!r.ok())
            log::emit("vellora_core::api::move_entry", log::Level::error, "FS failed to delete old entry",
                      {{"error", r.error().log_text()}, {"id", id}});
        return r;
    };
    if (!renames_on_disk) VL_TRY(drop_replaced());

    log_info(kMoveOp, "API move entry",
             {{"id", id}, {"name", entry.name}, {"to_parent_id", to_parent_id},
              {"ranking", ranking ? std::to_string(*ranking) : std::string("None")}});

    std::optional<fs_watch::LockdownGuard> guard;
    std::optional<std::filesystem::path> moved_from;  // set when the disk move is to be undone on failure
    std::optional<std::filesystem::path> aside;       // where a file found at the target went
    std::optional<file_ops::FileIdentity> own;        // the file or folder the disk move took
    if (!source && !entry_online) {
        auto src = db::fe::fe_impl::entry_path(ctx.store, entry);
        if (!src.ok()) {
            log::emit(target_of(kMoveOp), log::Level::warn, "API FS failed to move entry: source not exist", {{"id", id}});
        } else if (into_online) {
            auto sp = src.value().to_path_buf();
            log_info(kMoveOp, "API FS remove entry when moving to online folder", {{"id", id}, {"source_path", sp.string()}});
            guard.emplace(ctx.ignores.lockdown(sp.native()));
            // Only the files of entries (all in the cloud, checked above) go;
            // a folder holding files the library does not know of stays.
            VL_TRY(is_folder(entry) ? remove_local_folder(ctx, entry) : remove_local_file(ctx, entry));
        } else {
            auto sp = src.value().to_path_buf();
            log_info(kMoveOp, "API FS rename entry", {{"source_path", sp.string()}, {"target_path", target.string()}});
            guard.emplace(ctx.ignores.lockdown_exactly({sp.native(), target.native()}));
            // What lies at the target is kept, under a free name beside it,
            // unless it is the file of the entry the user chose to replace.
            bool overwrite = false;
            if (foreign_target_exists(ctx.files(), sp, target)) {
                if (replaced && !is_folder(entry) && is_recorded_file(ctx.files(), *replaced, target)) {
                    overwrite = true;
                } else {
                    VL_TRY_ASSIGN(aside, file_ops::move_aside(ctx.files(), target));
                }
            }
            if (!file_ops::same_path(sp, target)) {
                own = file_ops::identity_of(ctx.files(), sp);
                auto mv = file_ops::move_path(ctx.files(), sp, target,
                                              overwrite ? file_ops::Overwrite::Replace : file_ops::Overwrite::Never);
                if (!mv.ok()) {
                    if (aside) (void)file_ops::move_path(ctx.files(), *aside, target, file_ops::Overwrite::Never);
                    // A replace the disk made and then took back (its folder
                    // could not be synced) leaves the old entry without its file.
                    if (overwrite && !is_recorded_file(ctx.files(), *replaced, target)) (void)drop_replaced();
                    return err(std::move(mv).error());
                }
                // A copy onto another volume is a new file.
                if (auto now = file_ops::identity_of(ctx.files(), target); now && own && now->device != own->device)
                    own = now;
                moved_from = sp;
            }
        }
    }
    // The database keeps the old place: so does the disk, with this entry's
    // own file only.
    auto take_back_disk_move = [&] {
        if (!moved_from || !own) return;
        auto back = file_ops::move_back(ctx.files(), *own, target, *moved_from);
        if (back.ok() && aside) (void)file_ops::move_path(ctx.files(), *aside, target, file_ops::Overwrite::Never);
        if (!back.ok())
            log::emit(target_of(kMoveOp), log::Level::warn, "API FS failed to move entry back",
                      {{"id", id}, {"error", back.error().log_text()}});
    };
    if (renames_on_disk) {
        if (auto r = drop_replaced(); !r.ok()) {
            take_back_disk_move();
            return err(std::move(r).error());
        }
    }
    if (source && entry_online) return MaybeEntry{};
    std::optional<std::string> new_name;
    if (name != entry.name) new_name = name;
    auto stored_r = move_entry_ops::apply_move(ctx.store, id, to_parent_id, new_name, ranking, util::time::now(*ctx.clock));
    if (!stored_r.ok() || !stored_r.value()) {
        take_back_disk_move();
        if (!stored_r.ok()) return err(std::move(stored_r).error());
        return MaybeEntry{};
    }
    Entry stored = std::move(*stored_r.value());
    if (entry.is_hidden != db::SyncMode::OnlyLocal && stored.is_hidden == db::SyncMode::OnlyLocal) {
        VL_TRY(queue_remote(ctx, stored.revision, ro::DeleteEntry{id}));
    } else if (is_remote(stored)) {
        VL_TRY(queue_remote(ctx, stored.revision, ro::MoveEntry{id, to_parent_id, new_name, ranking, stored.updated_at}));
    }
    return MaybeEntry{std::move(stored)};
}

}  // namespace vellora::core::api
