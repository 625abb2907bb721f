#include "vellora_core/api/delete.h"

#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/remove.h"

namespace vellora::core::api {

namespace {
constexpr std::string_view kDeleteOp = "delete_entry";

// Follows the cached parents up to the root or the trash.
bool lies_in_trash(Stores& ctx, std::int64_t parent_id) {
    for (int depth = 0; depth < 4096; ++depth) {
        if (parent_id == db::TRASH_ID) return true;
        if (parent_id == db::ROOT_ID) return false;
        auto f = ctx.cache().get(parent_id);
        if (!f) return false;
        parent_id = f->entry.parent_id;
    }
    return false;
}
}  // namespace

namespace delete_entry_ops {
ApiResult<MaybeEntry> remove_rows(db::fe::FeStore& store, std::int64_t id) {
    VL_TRY_ASSIGN(auto e, db::fe::run_expect<db::fe::reply::MaybeEntry>(store.database, db::fe::op::DeleteEntry{id}));
    if (e && is_folder(*e)) store.cache->remove_folder_tree(*e);
    return e;
}
}  // namespace delete_entry_ops

namespace {

// A path about to be removed, parked under a free name in the trash
// directory until its rows are gone, so that a failed row delete can put it
// back: disk and database never disagree.
struct Held {
    std::filesystem::path from;
    std::filesystem::path at;
};

ApiResult<std::optional<Held>> hold(LocalSide& ctx, const std::filesystem::path& p, std::int64_t id) {
    // Only a path that is not there needs no parking: a look that failed
    // proves nothing, and deleting the rows then would strand the files.
    if (auto st = ctx.files().lstat(p); !st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory)
            return std::optional<Held>{};
        return err(Error::from_io(st.error()));
    }
    auto at = fs::path::available_path(ctx.files(), ctx.store.trash_path.to_path_buf() / (".deleting-" + std::to_string(id)));
    if (!file_ops::rename_path(ctx.files(), p, at, file_ops::Overwrite::Never).ok()) {
        // No place to park it (the trash directory is missing or refuses):
        // removed at once, as before the rows.
        VL_TRY(fs::util::remove_path(ctx.files(), p));
        return std::optional<Held>{};
    }
    return std::optional<Held>{Held{p, std::move(at)}};
}

}  // namespace

ApiResult<MaybeEntry> delete_entry(LocalSide& ctx, bool source, const Entry& entry) {
    // Reserved folders are never deleted, whoever asks.
    VL_TRY(check_not_reserved(entry.id));
    const bool folder = is_folder(entry);
    log_info(kDeleteOp, folder ? "API delete folder" : "API delete file", {{"id", entry.id}, {"source", source}});
    const bool online = entry.is_hidden == db::SyncMode::OnlyOnline;
    std::optional<fs_watch::LockdownGuard> guard;
    std::optional<Held> held;
    if (!source && !online) {
        auto path = folder ? db::fe::fe_impl::folder_path(ctx.store, entry.id) : db::fe::fe_impl::entry_path(ctx.store, entry);
        if (!path.ok()) {
            log::emit(target_of(kDeleteOp), log::Level::warn,
                      folder ? "API FS failed to remove folder: source not exist" : "API FS failed to remove file: source not exist",
                      {{"id", entry.id}});
        } else {
            auto p = path.value().to_path_buf();
            if (lies_in_trash(ctx, entry.parent_id)) {
                VL_TRY_ASSIGN(held, hold(ctx, p, entry.id));
            } else if (is_ignored_path(ctx, p)) {
                log::emit(target_of(kDeleteOp), log::Level::debug,
                          folder ? "API FS skip removing ignored folder" : "API FS skip removing ignored file",
                          {{"id", entry.id}, {"path", p.string()}});
            } else {
                guard.emplace(ctx.ignores.lockdown(p.native()));
                if (folder)
                    log_info(kDeleteOp, "API FS remove folder", {{"id", entry.id}, {"path", p.string()}});
                else
                    log_info(kDeleteOp, "API FS remove file", {{"path", p.string()}});
                VL_TRY_ASSIGN(held, hold(ctx, p, entry.id));
            }
        }
    }
    if (source && online) return MaybeEntry{};
    auto deleted = delete_entry_ops::remove_rows(ctx.store, entry.id);
    if (!deleted.ok()) {
        if (held) {
            auto back = file_ops::rename_path(ctx.files(), held->at, held->from, file_ops::Overwrite::Never);
            if (!back.ok())
                log::emit(target_of(kDeleteOp), log::Level::warn, "API FS failed to put back entry",
                          {{"id", entry.id}, {"path", held->from.string()}, {"error", back.error().log_text()}});
        }
        return err(std::move(deleted).error());
    }
    if (held) {
        // The rows are gone; a copy that cannot be removed only takes room
        // in the trash directory.
        auto rm = fs::util::remove_path(ctx.files(), held->at);
        if (!rm.ok())
            log::emit(target_of(kDeleteOp), log::Level::warn, "API FS failed to remove",
                      {{"id", entry.id}, {"path", held->at.string()}, {"error", rm.error().log_text()}});
    }
    if (deleted.value() && is_remote(*deleted.value()))
        VL_TRY(queue_remote(ctx, deleted.value()->revision + 1, syncer::remote::op::DeleteEntry{deleted.value()->id}));
    return std::move(deleted).value();
}

}  // namespace vellora::core::api
