/*
 * Applies a pulled rename: the name is settled against the other entries of the folder, the row is
 * written, and the file or folder on disk follows. Both paths are built before the row write, from
 * the old and the new name under the same parent. A reserved or only-local entry, or a row that is
 * gone, gives an empty result and leaves the disk alone.
 */
#include "vellora_core/syncer/apply/operation/update_entry_name.h"

#include "base/log.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"

namespace vellora::core::syncer::remote::operation::update_entry_name {

namespace {
constexpr std::string_view kRenameModule = "update_entry_name";
}

OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry, std::string name, db::DateTime updated_at) {
    const std::string target = target_of(kRenameModule);
    if (is_reserved(entry.id)) {
        log::warn(target, "RE update reserved entry name", {{"id", entry.id}, {"name", name}});
        return MaybeEntry();
    }
    if (entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE update entry name with local", {{"id", entry.id}, {"name", name}});
        return MaybeEntry();
    }
    log::info(target, "RE updating entry name", {{"id", entry.id}, {"name", name}});
    VL_TRY_ASSIGN(std::string settled, settle_name(ctx, kRenameModule, "RE rename entry but find already existing one, renaming ...",
                                                   entry.parent_id, name, entry.id));
    // Must be compared before name is overwritten on the next line; afterwards the two would be
    // equal and a changed name would not be sent on.
    const bool yielded = settled != name;
    name = std::move(settled);
    // entry is the caller's copy and still holds the old name, which makes it the source of the
    // rename.
    VL_TRY_ASSIGN(const std::filesystem::path source, child_path(ctx, entry.parent_id, entry.name));
    VL_TRY_ASSIGN(const std::filesystem::path dest, child_path(ctx, entry.parent_id, name));
    const bool invalid = !is_valid_target(ctx, name, dest, entry.parent_id);
    VL_TRY_ASSIGN(MaybeEntry stored, db::fe::fe_inner::update_entry_name(ctx.database(), entry.id, name, updated_at));
    if (!stored) return MaybeEntry();
    if (yielded) VL_TRY(send_settled_name(ctx, *stored));
    if (stored->kind == db::EntryKind::Folder) ctx.cache().update_entry(*stored);
    // A cloud-only entry has no local copy to rename, so the work ends with the row and the cache.
    if (stored->is_hidden == db::SyncMode::OnlyOnline) return stored;
    if (invalid) {
        log::info(target, "RE update entry online with invalid path", {{"id", entry.id}, {"target_path", dest.string()}});
        // The row turns cloud-only before its copy is dropped, so a failure between the two does
        // not leave a row that expects a missing file.
        VL_TRY(db::fe::fe_impl::set_entry_only_online(ctx.store, entry.id));
        log::info(target, "RE FS remove entry", {{"id", entry.id}, {"source_path", source.string()}});
        VL_TRY(drop_local_copy(ctx, kRenameModule, entry, source));
        return stored;
    }
    log::info(target, "RE FS rename entry",
              {{"id", entry.id}, {"source_path", source.string()}, {"target_path", dest.string()}});
    VL_TRY(move_into_place(ctx, kRenameModule, source, dest));
    return stored;
}

}  // namespace vellora::core::syncer::remote::operation::update_entry_name
