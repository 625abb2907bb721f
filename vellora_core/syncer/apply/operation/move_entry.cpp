/*
 * Applies a pulled move to one entry: it refuses what must not move, settles the name in the
 * target folder, writes the row and then brings the disk in line. The order matters, because the
 * old path is read before the row and the folder cache change, and files are touched after the row
 * write has succeeded. Reserved entries, only-local entries and folder ids below 1 give an empty
 * result instead of an error, while an unknown target folder is an error.
 */
#include "vellora_core/syncer/apply/operation/move_entry.h"

#include <algorithm>

#include "base/log.h"
#include "vellora_core/api/move.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/syncer/apply/operation/delete_entry.h"

namespace vellora::core::syncer::remote::operation::move_entry {

namespace {
constexpr std::string_view kMoveModule = "move_entry";
}

OpResult<MaybeEntry> apply(LocalSide& ctx, Entry entry, std::int64_t to_parent_id, std::optional<std::string> name,
                           std::optional<std::int64_t> ranking, db::DateTime updated_at) {
    const std::string target = target_of(kMoveModule);
    if (is_reserved(entry.id)) {
        log::warn(target, "RE move reserved entry", {{"id", entry.id}});
        return MaybeEntry();
    }
    if (to_parent_id < 1) {
        log::warn(target, "RE move to invalid folder", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry();
    }
    if (entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE move only-local entry", {{"id", entry.id}});
        return MaybeEntry();
    }
    // A move that changes nothing ends here, before a lookup or a write. An unset name or ranking
    // counts as unchanged: the current folder alone stops here, but the current folder with
    // ranking 5 for an entry ranked 3 goes on.
    if (to_parent_id == entry.parent_id && (!name || *name == entry.name) && (!ranking || *ranking == entry.ranking))
        return MaybeEntry(std::move(entry));
    // If 10 holds 20 and 20 holds 30, moving 10 into 30 finds 10 among the ancestors of 30. Going
    // on would cut the branch off from the root, so the entry is handed back as it stands.
    const auto ancestors = ctx.cache().ancestor_ids(to_parent_id);
    if (std::find(ancestors.begin(), ancestors.end(), entry.id) != ancestors.end()) {
        log::warn(target, "RE move circular path entry", {{"id", entry.id}, {"to_parent_id", to_parent_id}});
        return MaybeEntry(std::move(entry));
    }
    auto folder = ctx.cache().get(to_parent_id);
    if (!folder) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(to_parent_id)));
    if (folder->entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE move entry to only-local folder", {{"id", entry.id}, {"parent_id", to_parent_id}});
        return delete_entry::apply(ctx, std::move(entry));
    }
    {
        std::vector<log::Field> fields{{"id", entry.id}, {"parent_id", entry.parent_id}, {"to_parent_id", to_parent_id},
                                       {"from", entry.name}};
        if (name) fields.emplace_back("to", *name);
        log::emit(target, log::Level::info, "RE moving entry", std::move(fields));
    }
    const std::string wanted = name ? *name : entry.name;
    VL_TRY_ASSIGN(const std::string use_name, settle_name(ctx, kMoveModule, "RE move entry to target but find already existing one",
                                                          to_parent_id, wanted, entry.id));
    // Remembers that the settled name differs from the pulled one, so that the new name is sent on
    // once the row holds it.
    const bool yielded = use_name != wanted;
    VL_TRY_ASSIGN(const std::filesystem::path dest, child_path(ctx, to_parent_id, use_name));
    const bool invalid = !is_valid_target(ctx, use_name, dest, to_parent_id);
    std::optional<std::string> name_arg;
    if (use_name != entry.name) name_arg = use_name;
    // Taken before apply_move, while row and cache still describe the old place. A failure is kept
    // for later instead of returned, since the row has to move even when there is no source to
    // rename.
    auto source = db::fe::fe_impl::entry_path(ctx.store, entry);
    VL_TRY_ASSIGN(MaybeEntry stored, api::move_entry_ops::apply_move(ctx.store, entry.id, to_parent_id,
                                                                     std::move(name_arg), ranking, updated_at));
    if (!stored) return MaybeEntry();
    if (stored->kind == db::EntryKind::Folder) ctx.cache().update_entry(*stored);
    if (yielded) VL_TRY(send_settled_name(ctx, *stored));
    // The mode before the move is compared with the mode after it: cloud-only both times leaves
    // the disk alone, while local before and cloud-only after means the old copy must be dropped.
    const bool was_online = entry.is_hidden == db::SyncMode::OnlyOnline;
    bool online = stored->is_hidden == db::SyncMode::OnlyOnline;
    if (invalid && !online) {
        log::info(target, "RE update entry online with invalid path", {{"id", entry.id}, {"target_path", dest.string()}});
        VL_TRY(db::fe::fe_impl::set_entry_only_online(ctx.store, entry.id));
        online = true;
    }
    if (!source.ok()) {
        log::warn(target, "RE FS failed to move entry: source not exist", {{"id", entry.id}});
        return stored;
    }
    const std::filesystem::path from = source->to_path_buf();
    if (online) {
        if (was_online) return stored;
        log::info(target, "RE FS remove entry", {{"id", entry.id}, {"source_path", from.string()}});
        VL_TRY(drop_local_copy(ctx, kMoveModule, entry, from));
        return stored;
    }
    log::info(target, "RE FS rename entry", {{"id", entry.id}, {"source_path", from.string()}, {"target_path", dest.string()}});
    VL_TRY(move_into_place(ctx, kMoveModule, from, dest));
    return stored;
}

}  // namespace vellora::core::syncer::remote::operation::move_entry
