/*
 * Deletes an entry the cloud has deleted: first its rows, then what they stood for on disk. Path
 * and folder plan are worked out while the rows still exist, since neither could be read from the
 * database afterwards. Once the rows are gone, the disk step is skipped for cloud-only entries,
 * unknown paths and ignored places outside the trash. A file is removed directly, a folder through
 * its plan.
 */
#include "vellora_core/syncer/apply/operation/delete_entry.h"

#include "base/log.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/fs/remove.h"

namespace vellora::core::syncer::remote::operation::delete_entry {

namespace {
constexpr std::string_view kDeleteModule = "delete_entry";
}  // namespace

OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry) {
    const std::string target = target_of(kDeleteModule);
    if (is_reserved(entry.id)) {
        log::warn(target, "RE delete reserved entry", {{"id", entry.id}});
        return MaybeEntry();
    }
    // This guard reads the caller's copy of the entry, while the disk decisions below read the
    // stored row.
    if (entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE delete only-local entry", {{"id", entry.id}});
        return MaybeEntry();
    }
    log::info(target, "RE deleting entry", {{"id", entry.id}});
    // The disk side is decided from the row as stored, before it goes.
    VL_TRY_ASSIGN(MaybeEntry row, fetch_entry(ctx, entry.id));
    std::optional<std::filesystem::path> path;
    std::optional<DeletePlan> plan;
    if (row && row->is_hidden != db::SyncMode::OnlyOnline) {
        // A path that cannot be worked out does not stop the delete: the rows still go, and the
        // disk step ends in a warning.
        auto p = db::fe::fe_impl::entry_path(ctx.store, *row);
        if (p.ok()) {
            path = p->to_path_buf();
            if (row->kind == db::EntryKind::Folder && !is_ignored_outside_trash(ctx, *path)) {
                // An error while planning returns before any row is removed, so the entry stays
                // whole.
                VL_TRY_ASSIGN(DeletePlan made, plan_folder_delete(ctx, *row, *path));
                plan = std::move(made);
            }
        }
    }
    VL_TRY_ASSIGN(MaybeEntry deleted, api::delete_entry_ops::remove_rows(ctx.store, entry.id));
    if (!deleted) return MaybeEntry();
    // Cloud-only in either the stored or the deleted row means that files found at that path are
    // left alone.
    if (deleted->is_hidden == db::SyncMode::OnlyOnline || !row || row->is_hidden == db::SyncMode::OnlyOnline)
        return deleted;
    const bool is_file = deleted->kind == db::EntryKind::File;
    if (!path) {
        log::warn(target, is_file ? "RE FS failed to remove file: source not exist"
                                  : "RE FS failed to delete folder: source not exist",
                  {{"id", deleted->id}});
        return deleted;
    }
    // Ignored files stay on disk though their rows are gone. The trash is excepted, so deleting a
    // trashed entry does remove its file even when a rule covers the trash folder.
    if (is_ignored_outside_trash(ctx, *path)) {
        log::debug(target, is_file ? "API FS skip removing ignored file" : "API FS skip removing ignored folder",
                   {{"id", deleted->id}, {"path", path->string()}});
        return deleted;
    }
    if (is_file) {
        log::info(target, "RE delete FS file", {{"id", deleted->id}, {"path", path->string()}});
        VL_TRY(fs::util::remove_file_locked(ctx.files(), ctx.ignores, *path));
        return deleted;
    }
    log::info(target, "RE delete FS folder", {{"id", deleted->id}, {"path", path->string()}});
    // Files without a row survive: with an unknown top/mid/unknown.txt, deleting "top" removes
    // mid/known.png but leaves that file and the folders above it.
    if (plan) VL_TRY(apply_delete_plan(ctx, kDeleteModule, *plan));
    return deleted;
}

}  // namespace vellora::core::syncer::remote::operation::delete_entry
