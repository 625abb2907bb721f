#include "vellora_core/api/update_content.h"

#include "vellora_core/api/remote_queue.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
using db::EntryFlags;
constexpr std::string_view kOp = "update_entry_content";

// Where a cloud-only entry's copy lies. The extension in lower case, as the
// creation wrote it, so the clean-up finds the file.
std::optional<std::filesystem::path> cached_copy(Stores& ctx, const Entry& entry) {
    auto p = db::fe::fe_impl::entry_cache_path(ctx.store, entry.id, entry.name);
    if (!p.ok()) return std::nullopt;
    return p->to_path_buf();
}

}  // namespace

ApiResult<MaybeEntry> update_entry_content(Stores& ctx, const Workers& workers, const Entry& entry, std::int64_t size,
                                           std::string content_type, std::string content_hash, db::Metadata metadata,
                                           std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime) {
    VL_TRY(check_not_reserved(entry.id));
    if (is_folder(entry)) return MaybeEntry{};
    log_info(kOp, "API update entry content", {{"id", entry.id}, {"hash", content_hash}});
    EntryFlags status{(entry.status.bits & EntryFlags::REMOTE) | EntryFlags::LOCAL_BLOB};
    VL_TRY_ASSIGN(MaybeEntry stored,
                  db::fe::fe_inner::update_entry_content(ctx.database(), entry.id, size, std::move(content_type),
                                                         std::move(content_hash), std::move(metadata),
                                                         util::time::now(*ctx.clock), status, inode, mtime));
    if (!stored) return stored;
    job::Cleanup cleanup{entry.content_hash, std::nullopt};
    if (entry.is_hidden == db::SyncMode::OnlyOnline) cleanup.cache_path = cached_copy(ctx, entry);
    // The clean-up is best effort: a stopped task runner does not fail the update.
    if (workers.scheduler) (void)workers.scheduler->schedule(JobRun{std::move(cleanup), 1, std::nullopt, false, {}});
    return stored;
}

namespace update_entry_content_ops {

ApiResult<MaybeEntry> update_remote_entry_content(Stores& ctx, const Entry& entry) {
    VL_TRY(check_not_reserved(entry.id));
    if (is_folder(entry) || !is_remote(entry)) return MaybeEntry{};
    log_info(kOp, "API update remote entry content", {{"id", entry.id}});
    VL_TRY_ASSIGN(MaybeEntry stored, db::fe::fe_inner::inc_entry_revision(ctx.database(), entry.id));
    if (!stored || !is_remote(*stored)) return MaybeEntry{};
    // The content was uploaded under its hash; without one there is nothing
    // the cloud could fetch.
    if (!stored->content_hash)
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    VL_TRY(queue_remote(ctx, stored->revision,
                        ro::UpdateEntryContent{stored->id, stored->size, stored->content_type, *stored->content_hash,
                                               stored->metadata, stored->updated_at}));
    return db::fe::fe_inner::add_entry_status(ctx.database(), entry.id, EntryFlags{EntryFlags::REMOTE_BLOB});
}

}  // namespace update_entry_content_ops
}  // namespace vellora::core::api
