#include "vellora_core/syncer/apply/sync.h"

#include "base/log.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/remote_conversions.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/http/client.h"
#include "vellora_core/syncer/apply/operation/local_steps.h"
#include "vellora_core/syncer/apply/operation/create_entry.h"
#include "vellora_core/syncer/apply/operation/move_entry.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core::syncer::remote::sync {

namespace {
constexpr std::string_view kSyncTarget = "vellora_core::syncer::remote::sync";
}

bool fix_local_entry(LocalSide& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kSyncTarget, "Fix local entry with remote", {{"id", id}});
    const auto* api = dynamic_cast<const http::ApiClient*>(cloud_side.cloud.get());
    if (!api) {
        log::error(kSyncTarget, "Failed to get remote entry", {{"id", id}, {"error", "This library has no cloud client"}});
        return false;
    }
    auto remote = http::client::get_entry(*api, id);
    if (!remote.ok()) {
        log::error(kSyncTarget, "Failed to get remote entry", {{"id", id}, {"error", remote.error().message()}});
        return false;
    }
    if (!*remote) {
        log::warn(kSyncTarget, "Failed to get remote entry, remote not exist", {{"id", id}});
        return false;
    }
    auto r = update_local_entry(ctx, std::move(**remote));
    if (r.ok()) return true;
    log::error(kSyncTarget, "Failed to update from remote entry", {{"id", id}, {"error", r.error().log_text()}});
    return false;
}

Result<void, Error> update_local_entry(LocalSide& ctx, RemoteEntry remote) {
    if (operation::is_reserved(remote.id)) {
        log::warn(kSyncTarget, "Skip reserved entry from remote", {{"id", remote.id}});
        return {};
    }
    VL_TRY_ASSIGN(operation::MaybeEntry local, operation::fetch_entry(ctx, remote.id));
    if (!local) {
        VL_TRY(operation::create_entry::apply(ctx, std::move(remote)));
        return {};
    }
    if (same_as_remote(*local, remote)) return {};
    log::info(kSyncTarget, "Update local entry by remote one", {{"id", remote.id}});
    const db::Entry before = *local;
    if (local->parent_id != remote.parent_id || local->name != remote.name)
        VL_TRY(operation::move_entry::apply(ctx, *local, remote.parent_id, remote.name, std::nullopt, remote.updated_at));
    // The move may have changed the sync mode (a cloud-only folder, a name
    // this system cannot hold): the rest works on the row as it is now.
    VL_TRY_ASSIGN(operation::MaybeEntry now, operation::fetch_entry(ctx, remote.id));
    if (!now) return {};
    const bool same_content = before.content_hash == remote.content_hash;
    db::fe::EntryChanges changes = remote_payload::entry_from_remote_payload(remote);
    // Where the move left the entry stands: a move refused (into the entry's
    // own subtree) or a free name taken is not written over by the cloud's.
    changes.parent_id = now->parent_id;
    if (now->name != remote.name) {
        changes.name_pinyin = util::pinyin::maybe_to_pinyin(now->name);
        changes.name = now->name;
    }
    if (!same_content) {
        changes.inode = std::optional<std::int64_t>();
        changes.mtime = std::optional<std::int64_t>();
        changes.is_hidden = now->is_hidden == db::SyncMode::OnlyOnline ? db::SyncMode::OnlyOnline : db::SyncMode::Normal;
    } else {
        db::EntryFlags s = *changes.status;
        s.insert(now->status.bits);
        changes.status = s;
    }
    VL_TRY_ASSIGN(operation::MaybeEntry stored, db::fe::fe_inner::update_entry(ctx.database(), remote.id, std::move(changes)));
    if (stored && stored->kind == db::EntryKind::Folder) ctx.cache().update_entry(*stored);
    if (same_content) return {};
    if (before.status.contains(db::EntryFlags::REMOTE | db::EntryFlags::REMOTE_BLOB)) return {};
    if (!stored || stored->kind != db::EntryKind::File || stored->is_hidden == db::SyncMode::OnlyOnline) return {};
    // The path after the move: that is where the local content now is.
    VL_TRY_ASSIGN(paths::AbsPathBuf local_path, db::fe::fe_impl::entry_path(ctx.store, *stored));
    const std::filesystem::path from = local_path.to_path_buf();
    if (!ctx.files().lstat(from).ok()) return {};
    const std::filesystem::path to = fs::path::available_path(ctx.files(), from);
    log::info(kSyncTarget, "Same entry path but diff content, rename local",
              {{"local_path", from.string()}, {"new_path", to.string()}});
    // Only the entry's path is held from the watcher: the cloud never had the
    // content kept aside, which comes in as a file of its own.
    auto guard = ctx.ignores.lockdown_exactly({from.string()});
    return api::file_ops::move_path(ctx.files(), from, to, api::file_ops::Overwrite::Never);
}

}  // namespace vellora::core::syncer::remote::sync
