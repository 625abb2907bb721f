/*
 * Turns a change pulled from the cloud into database and disk steps that lose nothing the cloud
 * lacks. Name handling comes first: a path is joined as text and checked, then a clash over the
 * name is settled by a rename in the database. The disk steps share one tree walk, which compares
 * a directory with its rows and sorts what it finds into a plan of files to delete, folders to try
 * and paths to keep. Deletion only carries out that plan, and what occupies a needed path is
 * renamed aside instead of being overwritten.
 */
#include "vellora_core/syncer/apply/operation/local_steps.h"

#include <cerrno>

#include "base/log.h"
#include "libs/paths/validate.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/make_dir.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/remove.h"

namespace vellora::core::syncer::remote::operation {

namespace stdfs = std::filesystem;

std::string target_of(std::string_view module) {
    return "vellora_core::syncer::remote::operation::" + std::string(module);
}

bool is_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// Works on text alone, so links are not resolved and neither path has to exist. With root `/lib`,
// `/lib/a/../b` gives `b` and passes, `/library` gives `../library` and fails, and `/lib` itself
// gives `.`. An absolute path against a relative root gives an empty result, which also counts as
// not below.
bool is_below(const stdfs::path& path, const stdfs::path& root) {
    const stdfs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

bool is_ignored_outside_trash(const LocalSide& ctx, const stdfs::path& path) {
    if (is_below(path, ctx.store.trash_path.to_path_buf())) return false;
    return ctx.ignores.is_ignored_path(path);
}

stdfs::path base_folder_of(Stores& ctx, std::int64_t folder_id) {
    return ctx.cache().is_in_trash(folder_id) ? ctx.store.trash_path.to_path_buf() : ctx.store.root_path.to_path_buf();
}

bool is_valid_target(LocalSide& ctx, std::string_view name, const stdfs::path& path, std::int64_t parent_id) {
    if (!is_path_component(name)) return false;
    if (!paths::validate::validate_name(name).ok()) return false;
    if (!paths::validate::validate_path(path.native()).ok()) return false;
    // The watcher and the scans skip such a place: a row there would no longer
    // follow its file, so the entry stays in the cloud only, as a local create
    // or move there is refused. The patterns cover the trash as every hidden
    // name, though all in it is the library's own.
    if (!is_below(path, ctx.store.trash_path.to_path_buf()) && ctx.ignores.matches_globs(path.native())) return false;
    const stdfs::path root = base_folder_of(ctx, parent_id);
    // At the library's root the library's own folders are no entry's place.
    const bool at_root = path.parent_path().lexically_normal() == ctx.store.root_path.to_path_buf().lexically_normal();
    // The parent is compared by path, so a folder of the same name deeper in the library is still
    // allowed.
    if (at_root && !api::check_root_name(db::ROOT_ID, name).ok()) return false;
    // Needed even after the name checks, because the folder part of the path comes from elsewhere
    // and must itself lie under the expected base.
    return is_below(path, root);
}

OpResult<stdfs::path> child_path(Stores& ctx, std::int64_t folder_id, const std::string& name) {
    VL_TRY_ASSIGN(paths::AbsPathBuf folder, db::fe::fe_impl::folder_path(ctx.store, folder_id));
    // Joined as text because `operator/` drops the left side when the right one is absolute:
    // `/lib` / `/etc` would be `/etc`, while this gives `/lib//etc`. A name of `..` still gets
    // through here, so the result has to pass is_valid_target before use.
    return stdfs::path(folder.to_path_buf().native() + "/" + name);
}

OpResult<MaybeEntry> fetch_entry(Stores& ctx, std::int64_t id) {
    return db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx.database(), db::fe::op::FetchEntry{db::fe::op::ById{id}});
}

OpResult<MaybeEntry> fetch_entry_by_name(Stores& ctx, std::int64_t parent_id, const std::string& name) {
    return db::fe::run_expect<db::fe::reply::MaybeEntry>(
        ctx.database(), db::fe::op::FetchEntry{db::fe::op::ByName{parent_id, name, true}});
}

namespace {

// `local`, holding `name` in the folder, takes the first free name.
OpResult<void> give_way(LocalSide& ctx, std::string_view module, std::string_view message, std::int64_t parent_id,
                        const std::string& name, std::optional<std::int64_t> except_id, const Entry& local) {
    VL_TRY_ASSIGN(std::string free_name, db::fe::fe_impl::get_available_name(ctx.database(), parent_id, name));
    std::vector<log::Field> fields;
    if (except_id) fields.emplace_back("id", *except_id);
    fields.emplace_back("local_id", local.id);
    fields.emplace_back("local_name", local.name);
    fields.emplace_back("new_name", free_name);
    log::emit(target_of(module), log::Level::info, message, std::move(fields));
    VL_TRY(api::update_entry_name(ctx, false, local.id, free_name));
    return {};
}

}  // namespace

OpResult<void> make_room(LocalSide& ctx, std::string_view module, std::string_view message, std::int64_t parent_id,
                         const std::string& name, std::optional<std::int64_t> except_id) {
    VL_TRY_ASSIGN(MaybeEntry local, fetch_entry_by_name(ctx, parent_id, name));
    // The lookup ignores case, so an entry `A.txt` also has to give way to `a.txt`. Without
    // `except_id` whoever holds the name is renamed; with it, an entry that already has its own
    // name is left alone.
    if (!local || (except_id && local->id == *except_id)) return {};
    return give_way(ctx, module, message, parent_id, name, except_id, *local);
}

OpResult<std::string> settle_name(LocalSide& ctx, std::string_view module, std::string_view message,
                                  std::int64_t parent_id, const std::string& name, std::int64_t incoming_id) {
    VL_TRY_ASSIGN(MaybeEntry local, fetch_entry_by_name(ctx, parent_id, name));
    if (!local || local->id == incoming_id) return name;
    // Say ids 20012 and 20040 both want `a.txt`. The device holding 20040 pulls 20012, and its
    // local entry gives way; the device holding 20012 pulls 20040, and the pulled entry takes a
    // free name below. Both end with 20012 as `a.txt`. Reversing this comparison on one device
    // alone would break the agreement.
    if (local->id > incoming_id) {
        VL_TRY(give_way(ctx, module, message, parent_id, name, incoming_id, *local));
        return name;
    }
    // The free name is only returned, not stored: the caller has to write it to the pulled entry's
    // row.
    VL_TRY_ASSIGN(std::string free_name, db::fe::fe_impl::get_available_name(ctx.database(), parent_id, name));
    log::info(target_of(module), "RE the entry holding the name keeps it, the pulled one takes a free name",
              {{"id", incoming_id}, {"local_id", local->id}, {"name", name}, {"new_name", free_name}});
    return free_name;
}

// Expects the row as it stands after the settled name was written, since name, revision and time
// are all read from it. An entry without the REMOTE flag queues nothing.
OpResult<void> send_settled_name(LocalSide& ctx, const Entry& stored) {
    if (!stored.status.contains(db::EntryFlags::REMOTE)) return {};
    return api::queue_remote(ctx, stored.revision, op::UpdateEntryName{stored.id, stored.name, stored.updated_at});
}

namespace {

// lstat does not follow links, so a link whose target is gone still counts as standing here. A
// failed lstat of any kind counts as nothing there.
bool exists_at(FileSide& ctx, const stdfs::path& p) { return ctx.files().lstat(p).ok(); }

// Renames what is at `path` to the first free "-(n)" path beside it. Only
// `path` is held from the watcher: what is kept aside comes in under its new
// name, as the user's own.
OpResult<void> move_aside_logged(FileSide& ctx, std::string_view module, const stdfs::path& path) {
    const stdfs::path free = fs::path::available_path(ctx.files(), path);
    // Held until the function returns, so that it covers the rename below.
    auto guard = ctx.ignores.lockdown_exactly({path.string()});
    log::info(target_of(module), "RE FS keep local copy aside", {{"path", path.string()}, {"new_path", free.string()}});
    // If something takes the free path after it was chosen, the rename fails rather than replacing
    // it.
    return api::file_ops::rename_path(ctx.files(), path, free, api::file_ops::Overwrite::Never);
}

bool holds_content(FileSide& ctx, const Entry& e, const stdfs::path& path) {
    if (!e.status.contains(db::EntryFlags::REMOTE_BLOB) || !e.content_hash) return false;
    // A file that cannot be read or hashed counts as not held, so callers keep it.
    auto h = fs::util::content_hash(ctx.files(), path);
    return h.ok() && *h == *e.content_hash;
}

// Walks the folder on disk beside its rows. `held_only`: a file row counts
// only when the cloud holds its content.
OpResult<void> walk(LocalSide& ctx, std::int64_t folder_id, const stdfs::path& dir, bool held_only, DeletePlan& plan,
                    int depth) {
    if (depth > 256) {
        // The directory is kept unread and not listed among the folders, so its parents stay
        // non-empty and survive too.
        plan.kept.push_back(dir);
        return {};
    }
    auto items = ctx.files().list_dir(dir);
    if (!items.ok()) {
        // A directory that is already gone needs no step. Other read errors end the walk, and as
        // nothing is deleted while planning, the disk is still untouched then.
        if (items.error() == std::errc::no_such_file_or_directory) return {};
        return err(Error::from_io(items.error()));
    }
    for (const auto& item : *items) {
        const stdfs::path child = dir / item.name;
        // Links are kept and never descended into, which holds the walk inside the folder it was
        // given.
        if (!item.meta || item.meta->is_symlink() || is_ignored_outside_trash(ctx, child)) {
            plan.kept.push_back(child);
            continue;
        }
        VL_TRY_ASSIGN(MaybeEntry row, fetch_entry_by_name(ctx, folder_id, item.name));
        // The lookup ignores case but the disk may not: `Photo.jpg` on disk finds the row
        // `photo.jpg`, yet may be a different file, so only an exact match counts as the row's
        // own.
        if (!row || row->name != item.name || row->is_hidden == db::SyncMode::OnlyLocal) {
            plan.kept.push_back(child);
            continue;
        }
        if (row->kind == db::EntryKind::File && item.meta->is_regular()) {
            if (held_only && !holds_content(ctx, *row, child))
                plan.kept.push_back(child);
            else
                plan.files.push_back(child);
        } else if (row->kind == db::EntryKind::Folder && item.meta->is_dir()) {
            VL_TRY(walk(ctx, row->id, child, held_only, plan, depth + 1));
        } else {
            // The row and the disk disagree on the kind, such as a directory where the row names a
            // file, so the item is not taken for the entry.
            plan.kept.push_back(child);
        }
    }
    // Added after its children, which puts the deepest folders first, as rmdir needs. A folder
    // with kept items is listed too and simply fails to be removed later.
    plan.folders.push_back(dir);
    return {};
}

OpResult<void> remove_files_and_empty_folders(FileSide& ctx, std::string_view module, const DeletePlan& plan,
                                              std::vector<stdfs::path>& left) {
    for (const auto& f : plan.files) {
        log::info(target_of(module), "RE delete FS file", {{"path", f.string()}});
        VL_TRY(fs::util::remove_file_locked(ctx.files(), ctx.ignores, f));
    }
    for (const auto& d : plan.folders) {
        auto guard = ctx.ignores.lockdown_exactly_one(d.native());
        // rmdir removes only an empty directory, so kept items, and files that arrived after the
        // walk, hold their folder in place. That is an expected outcome and does not stop the
        // loop, unlike other errors.
        auto r = ctx.files().rmdir(d);
        if (!r.ok()) {
            if (r.error() == std::errc::no_such_file_or_directory) continue;
            if (r.error() == std::errc::directory_not_empty) {
                left.push_back(d);
                continue;
            }
            return err(Error::from_io(r.error()));
        }
    }
    return {};
}

}  // namespace

OpResult<void> keep_aside(FileSide& ctx, std::string_view module, const stdfs::path& path) {
    if (!exists_at(ctx, path)) return {};
    return move_aside_logged(ctx, module, path);
}

OpResult<platform::FsStat> make_folder_at(FileSide& ctx, std::string_view module, const stdfs::path& path) {
    if (auto st = ctx.files().lstat(path); st.ok() && st->is_dir()) return *st;
    VL_TRY(keep_aside(ctx, module, path));
    VL_TRY(fs::util::ensure_dir_locked(ctx.files(), ctx.ignores, path));
    auto made = ctx.files().lstat(path);
    if (!made.ok()) return err(Error::from_io(made.error()));
    return *made;
}

OpResult<void> drop_local_copy(LocalSide& ctx, std::string_view module, const Entry& entry, const stdfs::path& path) {
    auto st = ctx.files().lstat(path);
    if (!st.ok()) return {};
    // Also taken when a folder entry has something other than a directory at its path; that is
    // moved aside, never deleted.
    if (entry.kind == db::EntryKind::File || !st->is_dir()) {
        if (entry.kind == db::EntryKind::File && st->is_regular() && holds_content(ctx, entry, path)) {
            log::info(target_of(module), "RE FS remove entry", {{"id", entry.id}, {"source_path", path.string()}});
            return fs::util::remove_file_locked(ctx.files(), ctx.ignores, path);
        }
        return move_aside_logged(ctx, module, path);
    }
    DeletePlan plan;
    VL_TRY(walk(ctx, entry.id, path, true, plan, 0));
    for (const auto& k : plan.kept) log::info(target_of(module), "RE FS keep path", {{"path", k.string()}});
    log::info(target_of(module), "RE FS remove entry", {{"id", entry.id}, {"source_path", path.string()}});
    std::vector<stdfs::path> left;
    VL_TRY(remove_files_and_empty_folders(ctx, module, plan, left));
    // Finds nothing when the folder was emptied and removed. Otherwise the folder is renamed with
    // what remains: of a held `a.txt` and an unsynchronised `b.txt`, the first is deleted and the
    // second moves along with its folder.
    return keep_aside(ctx, module, path);
}

OpResult<void> move_into_place(FileSide& ctx, std::string_view module, const stdfs::path& source,
                               const stdfs::path& dest) {
    if (api::file_ops::same_path(source, dest) || !exists_at(ctx, source)) return {};
    // On a file system that ignores case, `dest` for a rename from `Photo` to `photo` is the
    // source itself, and moving it aside would take the source away before the move.
    if (!api::file_ops::differ_only_in_case(source, dest)) VL_TRY(keep_aside(ctx, module, dest));
    return api::file_ops::move_path_locked(ctx.files(), &ctx.ignores, source, dest, api::file_ops::Overwrite::Never);
}

OpResult<DeletePlan> plan_folder_delete(LocalSide& ctx, const Entry& folder, const stdfs::path& path) {
    DeletePlan plan;
    // Passes false for `held_only`, so a file with a matching row is planned for deletion whether
    // or not the cloud has its content. The rows must still exist here: without them each item
    // would look unknown and be kept.
    VL_TRY(walk(ctx, folder.id, path, false, plan, 0));
    return plan;
}

OpResult<void> apply_delete_plan(FileSide& ctx, std::string_view module, const DeletePlan& plan) {
    std::vector<stdfs::path> left;
    VL_TRY(remove_files_and_empty_folders(ctx, module, plan, left));
    for (const auto& k : plan.kept) log::info(target_of(module), "RE FS keep path", {{"path", k.string()}});
    return {};
}

}  // namespace vellora::core::syncer::remote::operation
