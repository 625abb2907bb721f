/*
 * Forwards the file-system side's calls to the library operations in api and hands their results
 * back unchanged, errors included. LibraryFs owns the two adapters and an FsContext that points at
 * them, so a call made through that context reaches ApiLibraryOps or ContextLogin. The adapters
 * hold only references to the context groups and keep no state of their own.
 */
#include "vellora_core/syncer/worker/fs_ops.h"

#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/sync_mode.h"
#include "vellora_core/api/trash.h"
#include "vellora_core/api/update_content.h"
#include "vellora_core/fs/delete.h"

namespace vellora::core::syncer {

namespace {
// With true the operation changes the records and leaves the disk alone, where the change has
// already happened.
constexpr bool kFromFs = true;
}

Result<std::optional<db::Entry>, Error> ApiLibraryOps::delete_entry_fs(const db::Entry& entry) {
    return api::delete_entry(ctx_, kFromFs, entry);
}
Result<std::optional<db::Entry>, Error> ApiLibraryOps::update_entry_only_online(bool local_copy_gone, std::int64_t id) {
    return api::update_entry_only_online(ctx_, local_copy_gone, id);
}
Result<void, Error> ApiLibraryOps::move_entry_to_trash(bool deletion_backup, std::int64_t id) {
    return api::move_entry_to_trash(ctx_, deletion_backup, id, std::nullopt);
}
Result<db::Entry, Error> ApiLibraryOps::create_folder(std::int64_t parent_id, std::string name) {
    return api::create_folder_on_disk(ctx_, parent_id, name);
}
Result<std::optional<db::Entry>, Error> ApiLibraryOps::rename_entry_fs(std::int64_t id, std::string name) {
    return api::update_entry_name(ctx_, true, id, name);
}
Result<db::Entry, Error> ApiLibraryOps::create_file_entry(db::Entry entry) {
    return api::create_entry::create_file_entry(ctx_, std::move(entry));
}
// The one operation here that also needs the workers.
Result<std::optional<db::Entry>, Error> ApiLibraryOps::update_entry_content(
    const db::Entry& entry, std::int64_t size, std::string content_type, std::string content_hash, db::Metadata metadata,
    std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime) {
    return api::update_entry_content(ctx_, workers_, entry, size, std::move(content_type), std::move(content_hash),
                                     std::move(metadata), inode, mtime);
}

// Without an authenticator the answer is false, as when logged out.
bool ContextLogin::is_logged_in() const { return ctx_.authenticator && ctx_.authenticator->is_logged_in(); }

// fs_ holds the addresses of ops_ and login_, so a copy would point into the object it was taken
// from. The media readers stay owned by the context.
LibraryFs::LibraryFs(LocalSide& ctx, const CloudSide& cloud_side, const Workers& workers)
    : ops_(ctx, workers),
      login_(cloud_side),
      fs_{.store = ctx.store, .flake = ctx.flake, .ops = &ops_, .login = &login_, .media = ctx.media_readers.get(), .files = ctx.file_system} {}

// Context serves as all three groups; lfs lives just for this call.
Result<void, Error> local_entry_missing(Context& ctx, const db::Entry& entry) {
    LibraryFs lfs(ctx, ctx, ctx);
    return fs::del::on_local_entry_missing(lfs.fs(), entry);
}

}  // namespace vellora::core::syncer
