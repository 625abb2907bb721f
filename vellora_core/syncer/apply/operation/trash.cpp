/*
 * Applies pulled moves into the trash and restores out of it. Both run the checks first, then
 * clear the name in the target folder, then write the row, and clean up the disk last. The move to
 * the trash does its own file step, while the restore leaves row and file to restore_entry and
 * just prepares the landing place and tidies up afterwards. In both, a landing place that is not
 * valid here ends with a cloud-only row and the local copy dropped, if there was one to drop.
 */
#include "vellora_core/syncer/apply/operation/trash.h"

#include <algorithm>

#include "base/log.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/trash.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/syncer/apply/operation/delete_entry.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote::operation {

namespace {
// Tells whether id lies on the parent chain of the target folder, in which case the move would put
// a folder below itself. With 5 holding 6, moving 5 into 6 finds 5 among the ancestors of 6.
bool is_circular(Stores& ctx, std::int64_t id, std::int64_t to_parent_id) {
    const auto ancestors = ctx.cache().ancestor_ids(to_parent_id);
    return std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end();
}
}  // namespace

namespace move_entry_to_trash {

OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry, std::int64_t to_parent_id, std::optional<std::string> to_name,
                           std::optional<std::string> source_path, std::optional<db::DateTime> updated_at) {
    const std::string module = "move_entry_to_trash";
    const std::string target = target_of(module);
    if (is_reserved(entry.id)) {
        log::warn(target, "RE move reserved entry to trash", {{"id", entry.id}});
        return MaybeEntry();
    }
    if (to_parent_id < 1) {
        log::warn(target, "RE move to invalid folder", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry();
    }
    if (entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE move local-only entry to trash folder", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry();
    }
    if (is_circular(ctx, entry.id, to_parent_id)) {
        log::warn(target, "RE move circular path entry", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry(std::move(entry));
    }
    // Nothing is written for a folder this library does not know.
    if (!ctx.cache().get(to_parent_id))
        return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(to_parent_id)));
    log::info(target, "RE moving entry to trash folder", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
    // Resolved while the row still has its old parent and name. The result is checked only after
    // the row has moved, so a missing source does not hold back the database side.
    auto source = db::fe::fe_impl::entry_path(ctx.store, entry);
    const std::string name = to_name ? *to_name : entry.name;
    VL_TRY_ASSIGN(const std::filesystem::path dest, child_path(ctx, to_parent_id, name));
    const bool invalid = !is_valid_target(ctx, name, dest, to_parent_id);
    // The moving entry never gives way to itself: that would rename it and
    // queue the rename as a change of this device.
    VL_TRY(make_room(ctx, module, "RE move entry to trash but find already existing one, renaming ...", to_parent_id,
                     name, entry.id));
    // A pulled time wins; without one the library's own clock stamps the row.
    const db::DateTime at = updated_at ? *updated_at : util::time::now(*ctx.clock);
    VL_TRY_ASSIGN(MaybeEntry stored, db::fe::fe_impl::move_entry_to_trash(ctx.store, entry.id, to_parent_id, to_name,
                                                                          source_path, at));
    if (!stored) return stored;
    // The mode may change here, so the decisions below read now, while entry still tells how
    // things stood before the move.
    VL_TRY_ASSIGN(Entry now, api::move_entry_ops::follow_parent_mode(ctx.store, std::move(*stored)));
    if (now.is_hidden == db::SyncMode::OnlyOnline || entry.is_hidden == db::SyncMode::OnlyOnline)
        return MaybeEntry(std::move(now));
    if (!source.ok()) {
        log::warn(target, "RE FS failed to move entry to trash: source not exist", {{"id", entry.id}});
        return MaybeEntry(std::move(now));
    }
    const std::filesystem::path from = source->to_path_buf();
    // The row is already in the trash at this point; for a source that the ignore rules skip, just
    // the disk step is left out and the file stays where it lies.
    if (ctx.ignores.is_ignored_path(from)) {
        log::debug(target, "RE FS skip moving ignored entry to trash", {{"id", entry.id}, {"from_path", from.string()}});
        return MaybeEntry(std::move(now));
    }
    if (invalid) {
        log::info(target, "RE update entry online with invalid path", {{"id", entry.id}, {"target_path", dest.string()}});
        // The mode is written before the copy goes. Should the second step fail, a file is left
        // over beside a cloud-only row, which is better than a row that promises a file no longer
        // there.
        VL_TRY(db::fe::fe_impl::set_entry_only_online(ctx.store, entry.id));
        VL_TRY(drop_local_copy(ctx, module, entry, from));
        // now was read before the mode changed, so the row is fetched again for the caller.
        VL_TRY_ASSIGN(MaybeEntry marked, fetch_entry(ctx, entry.id));
        return marked;
    }
    log::info(target, "RE FS move entry to trash",
              {{"id", entry.id}, {"from_path", from.string()}, {"to_path", dest.string()}});
    VL_TRY(move_into_place(ctx, module, from, dest));
    return MaybeEntry(std::move(now));
}

}  // namespace move_entry_to_trash

namespace restore_trash_entry {

// The entry is a copy whose mode is adjusted on the way and then handed to restore_entry, so the
// changes to is_hidden below decide what the restore does on disk.
OpResult<MaybeEntry> apply(LocalSide& ctx, const Workers& workers, Entry entry, std::int64_t to_parent_id,
                           std::optional<db::DateTime> updated_at) {
    const std::string module = "restore_trash_entry";
    const std::string target = target_of(module);
    if (is_reserved(entry.id)) {
        log::warn(target, "RE restore reserved entry", {{"id", entry.id}});
        return MaybeEntry();
    }
    if (to_parent_id < 1) {
        log::warn(target, "RE move to invalid folder", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry();
    }
    if (is_circular(ctx, entry.id, to_parent_id)) {
        log::warn(target, "RE move circular path entry", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry(std::move(entry));
    }
    auto folder = ctx.cache().get(to_parent_id);
    if (!folder) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(to_parent_id)));
    if (folder->entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE create entry in only-local folder", {{"id", entry.id}, {"parent_id", to_parent_id}});
        return delete_entry::apply(ctx, std::move(entry));
    }
    // Into a cloud-only folder the trashed copy stays where it is.
    if (folder->entry.is_hidden == db::SyncMode::OnlyOnline) entry.is_hidden = db::SyncMode::OnlyOnline;
    // Whatever holds the name in the target folder gives way, so the restored entry keeps its own
    // name and dest can be built from it directly.
    VL_TRY(make_room(ctx, module, "RE restore entry but find already existing one, renaming ...", to_parent_id,
                     entry.name, entry.id));
    VL_TRY_ASSIGN(const std::filesystem::path dest, child_path(ctx, to_parent_id, entry.name));
    const bool invalid = !is_valid_target(ctx, entry.name, dest, to_parent_id);
    const auto trashed = db::fe::fe_impl::entry_path(ctx.store, entry);
    // Must be read after the folder's mode was taken over and before an invalid target sets the
    // mode. Read later, it would be false for an invalid target, and the trashed copy would not be
    // dropped at the end.
    const bool on_disk = entry.is_hidden != db::SyncMode::OnlyOnline;
    // The restore moves folders by merging: nothing of the user's may stand
    // where it lands, or a failed row write would take it back into the trash.
    const bool in_place = trashed.ok() && api::file_ops::same_path(trashed->to_path_buf(), dest);
    // Skipped when the entry already lies at dest, as it would otherwise be its own file that is
    // set aside. Cloud-only and invalid targets put nothing at dest, so nothing needs to make way
    // there.
    if (on_disk && !invalid && !in_place) VL_TRY(keep_aside(ctx, module, dest));
    if (invalid) entry.is_hidden = db::SyncMode::OnlyOnline;
    const db::DateTime at = updated_at ? *updated_at : util::time::now(*ctx.clock);
    VL_TRY_ASSIGN(MaybeEntry restored, api::restore_trash_entry_ops::restore_entry(ctx, workers, entry, to_parent_id, at));
    // The clean-up below is for one case: the restore found its row, the place is invalid and
    // there was a local copy. A folder that is cloud-only makes on_disk false, so the trashed copy
    // stays untouched.
    if (!restored || !invalid || !on_disk) return restored;
    log::info(target, "RE update entry online with invalid path", {{"id", entry.id}, {"target_path", dest.string()}});
    VL_TRY(db::fe::fe_impl::set_entry_only_online(ctx.store, entry.id));
    if (trashed.ok()) VL_TRY(drop_local_copy(ctx, module, *restored, trashed->to_path_buf()));
    return fetch_entry(ctx, entry.id);
}

}  // namespace restore_trash_entry

}  // namespace vellora::core::syncer::remote::operation
