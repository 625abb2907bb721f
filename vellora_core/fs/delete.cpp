/*
 * Sorts entries that vanished from disk into two outcomes: turned online-only and then trashed, or
 * deleted from the library. on_local_entry_missing chooses by login and the REMOTE flag; for a
 * remote folder it first has the descendants without that flag deleted, since they have no cloud
 * copy to fall back on.
 */
#include "vellora_core/fs/delete.h"

#include <algorithm>

#include "base/log.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/fs/children.h"

namespace vellora::core::fs {

Result<std::vector<db::Entry>, Error> children_by_ranking(db::fe::FeStore& store, std::int64_t folder_id) {
    VL_TRY_ASSIGN(auto kids, store.database.execute<std::vector<db::Entry>>(
                                 [folder_id](db::sqlite::Connection& c, db::EventList*) {
                                     return db::fe::entries::find_children_with_conn(c, folder_id);
                                 }));
    // Stable, so children of equal ranking keep the order of the query.
    std::stable_sort(kids.begin(), kids.end(), [](const db::Entry& a, const db::Entry& b) { return a.ranking < b.ranking; });
    return kids;
}

namespace del {

namespace {
constexpr std::string_view kTarget = "vellora_core::fs::delete";
bool is_remote(const db::Entry& e) { return e.status.contains(db::EntryFlags::REMOTE); }
}  // namespace

Result<void, Error> on_local_entry_missing(FsContext& ctx, const db::Entry& entry) {
    const bool logged_in = ctx.login->is_logged_in();
    // Without a login even a remote entry is deleted.
    if (!logged_in || !is_remote(entry)) return delete_local_entry(ctx, entry);
    if (entry.kind == db::EntryKind::Folder) VL_TRY(delete_unsynced_descendants(ctx, entry.id));
    VL_TRY_ASSIGN(auto online, ctx.ops->update_entry_only_online(true, entry.id));
    // When the update gives nothing back, the move to the trash is skipped and the call still
    // succeeds.
    if (!online) return {};
    return ctx.ops->move_entry_to_trash(true, entry.id);
}

Result<void, Error> delete_unsynced_descendants(FsContext& ctx, std::int64_t folder_id) {
    // The list is a copy, so deleting entries in the loop does not disturb it.
    VL_TRY_ASSIGN(auto kids, children_by_ranking(ctx.store, folder_id));
    for (const auto& child : kids) {
        if (is_remote(child)) {
            if (child.kind == db::EntryKind::Folder) VL_TRY(delete_unsynced_descendants(ctx, child.id));
            continue;
        }
        // A local folder is handed over whole, without a descent here.
        VL_TRY(delete_local_entry(ctx, child));
    }
    return {};
}

Result<void, Error> delete_local_entry(FsContext& ctx, const db::Entry& entry) {
    log::info(kTarget, "FS delete local entry",
              {{"id", entry.id}, {"name", entry.name}, {"kind", std::string(db::debug_name(entry.kind))}});
    VL_TRY(ctx.ops->delete_entry_fs(entry));
    return {};
}

}  // namespace del
}  // namespace vellora::core::fs
