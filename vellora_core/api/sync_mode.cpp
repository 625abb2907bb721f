#include "vellora_core/api/sync_mode.h"

#include <fcntl.h>

#include <system_error>

#include "platform/file_system.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/locked_fs.h"
#include "vellora_core/api/cached_writes.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace fe = db::fe;
using db::EntryFlags;
using db::SyncMode;

namespace {

constexpr std::string_view kOnline = "update_entry_only_online";
constexpr std::string_view kLocal = "update_entry_only_local";
constexpr std::string_view kNormal = "update_entry_sync_normal";

// Held open for writing while the entry goes cloud-only; a shared lock probe
// fails while another program holds the file exclusively.
using OpenFile = platform::UniqueFd;

ApiResult<OpenFile> hold_for_write(platform::FileSystem& files, const std::filesystem::path& path) {
    auto st = files.lstat(path);
    if (!st.ok() || !st.value().is_regular()) return OpenFile();
    auto fd = files.open(path, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
    if (!fd.ok()) return err(Error::from_io(fd.error()));
    if (auto locked = files.lock(fd.value().get(), platform::FsLock::Shared, false); !locked.ok())
        return err(Error::from_io(locked.error()));
    return std::move(fd).value();
}

ApiResult<std::vector<Entry>> children_of(Stores& ctx, std::int64_t id) {
    VL_TRY(commit_pending(ctx));
    return ctx.database().with_connection<std::vector<Entry>>(
        [&](db::sqlite::Connection& c) { return fe::entries::find_children_with_conn(c, id); });
}

// A file is in the cloud with REMOTE and REMOTE_BLOB; a folder with REMOTE and
// every entry below it so.
ApiResult<bool> entry_synced(Stores& ctx, const Entry& e) {
    if (!is_folder(e)) return e.status.contains(EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    if (!e.status.contains(EntryFlags::REMOTE)) return false;
    VL_TRY_ASSIGN(std::vector<Entry> kids, children_of(ctx, e.id));
    for (const auto& k : kids) {
        VL_TRY_ASSIGN(bool ok, entry_synced(ctx, k));
        if (!ok) return false;
    }
    return true;
}

// The parent of a non-reserved parent id from the folder cache.
ApiResult<std::optional<SyncMode>> parent_mode(Stores& ctx, const Entry& e) {
    if (e.parent_id <= RESERVE_ID) return std::optional<SyncMode>{};
    auto parent = ctx.cache().get(e.parent_id);
    if (!parent) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(e.parent_id)));
    return std::optional<SyncMode>(parent->entry.is_hidden);
}

ApiResult<void> check_tree(Stores& ctx, const Entry& e) {
    VL_TRY_ASSIGN(paths::AbsPathBuf path, fe::fe_impl::entry_path(ctx.store, e));
    return check_entry_tree_at(ctx, e, path.to_path_buf());
}

ApiResult<void> sync_entry_inode(LocalSide& ctx, std::int64_t id, const std::filesystem::path& path) {
    auto st = ctx.files().stat(path);
    if (!st.ok()) return err(Error::from_io(st.error()));
    const std::int64_t mtime = util::time::to_millis(st.value().modified);
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_inner::update_entry_inode(ctx.database(), id,
                                                                       static_cast<std::int64_t>(st.value().inode), mtime));
    if (stored) refresh_cached_folder(ctx, *stored);
    return {};
}

}  // namespace

ApiResult<MaybeEntry> update_entry_only_online(LocalSide& ctx, bool keep_files, std::int64_t id) {
    // The root and the trash are never made cloud-only: that would remove the
    // local copies of the whole library.
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current || current->is_hidden == SyncMode::OnlyOnline) return current;
    VL_TRY_ASSIGN(std::optional<SyncMode> pm, parent_mode(ctx, *current));
    if (pm == SyncMode::OnlyLocal) return err(Error::user("设置失败，仅本地文件夹下不允许仅云端文件",
                                                          "Setting failed: a local-only folder allows no cloud-only files"));
    VL_TRY_ASSIGN(bool synced, entry_synced(ctx, *current));
    if (!synced)
        return err(is_folder(*current)
                       ? Error::user("文件夹内所有文件都同步到云端后才可设置为仅云端文件夹",
                                     "A folder can be set as cloud-only only once all files in it are synced to the cloud")
                       : Error::user("文件同步到云端后才可设置为仅云端文件",
                                     "A file can be set as cloud-only only once it is synced to the cloud"));
    OpenFile held;
    if (!is_folder(*current)) {
        VL_TRY_ASSIGN(paths::AbsPathBuf path, fe::fe_impl::entry_path(ctx.store, *current));
        VL_TRY_ASSIGN(held, hold_for_write(ctx.files(), path.to_path_buf()));
    }
    log_info(kOnline, "API update entry OnlyOnline", {{"id", id}});
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_impl::set_entry_only_online(ctx.store, id));
    if (!stored) return stored;
    if (!keep_files) {
        if (is_folder(*stored)) VL_TRY(remove_local_folder(ctx, *stored));
        else VL_TRY(remove_local_file(ctx, *stored));
    }
    return stored;
}

ApiResult<void> remove_local_file(LocalSide& ctx, const Entry& entry) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, entry));
    std::string path(abs.as_str());
    log_info(kOnline, "API FS remove file", {{"id", entry.id}, {"path", path}});
    auto guard = ctx.ignores.lockdown_exactly_one(path);
    // A missing file is no error.
    if (auto r = ctx.files().unlink(abs.to_path_buf()); !r.ok() && r.error() != std::errc::no_such_file_or_directory)
        log::emit(target_of(kOnline), log::Level::warn, "API FS failed to remove file",
                  {{"error", r.error().message()}, {"id", entry.id}, {"path", path}});
    return {};
}

ApiResult<void> remove_local_folder(LocalSide& ctx, const Entry& folder) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, folder));
    for (const auto& child : ctx.cache().child_folders(folder.id)) VL_TRY(remove_local_folder(ctx, child.entry));
    VL_TRY_ASSIGN(std::vector<Entry> kids, children_of(ctx, folder.id));
    for (const auto& k : kids)
        if (!is_folder(k)) VL_TRY(remove_local_file(ctx, k));
    if (folder.id <= RESERVE_ID) return {};
    std::string path(abs.as_str());
    log_info(kOnline, "API FS remove folder", {{"id", folder.id}, {"path", path}});
    // Only the entries' files were removed; a folder that still holds files
    // the library does not know of (ignored, not yet imported) keeps them.
    auto guard = ctx.ignores.lockdown_exactly_one(path);
    if (auto r = ctx.files().rmdir(abs.to_path_buf()); !r.ok() && r.error() != std::errc::no_such_file_or_directory)
        log::emit(target_of(kOnline), log::Level::warn, "API FS failed to remove folder",
                  {{"error", r.error().message()}, {"id", folder.id}, {"path", path}});
    return {};
}

ApiResult<MaybeEntry> update_entry_only_local(Stores& ctx, std::int64_t id) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current || current->is_hidden == SyncMode::OnlyLocal) return current;
    VL_TRY_ASSIGN(std::optional<SyncMode> pm, parent_mode(ctx, *current));
    if (pm == SyncMode::OnlyOnline) return err(Error::user("设置失败，仅云端文件夹下不允许仅本地文件",
                                                           "Setting failed: a cloud-only folder allows no local-only files"));
    VL_TRY(check_tree(ctx, *current));
    log_info(kLocal, "API update entry local", {{"id", id}});
    VL_TRY_ASSIGN(MaybeEntry stored, apply_only_local(ctx.store, id));
    if (!stored) return stored;
    VL_TRY(record_remote_event(ctx, stored->revision + 1, remote::op::DeleteEntry{id}));
    return stored;
}

ApiResult<MaybeEntry> update_entry_sync_normal(LocalSide& ctx, std::int64_t id) {
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current || current->is_hidden == SyncMode::Normal) return current;
    VL_TRY_ASSIGN(std::optional<SyncMode> pm, parent_mode(ctx, *current));
    if (pm == SyncMode::OnlyOnline) return err(Error::user("同步失败，请先同步父文件夹到本地",
                                                           "Sync failed: sync the parent folder to this computer first"));
    if (pm == SyncMode::OnlyLocal) return err(Error::user("同步失败，请先同步父文件夹到云端",
                                                          "Sync failed: sync the parent folder to the cloud first"));
    VL_TRY(check_tree(ctx, *current));
    log_info(kNormal, "API update entry sync", {{"id", id}});
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_inner::update_entry_sync_normal(ctx.database(), id));
    if (!stored) return stored;
    if (is_folder(*stored)) {
        ctx.cache().set_subtree_sync_normal(id);
        if (current->is_hidden == SyncMode::OnlyLocal) VL_TRY(remote_create_folder(ctx, *stored));
        else if (current->is_hidden == SyncMode::OnlyOnline) VL_TRY(fs_create_folder(ctx, *stored));
    }
    return stored;
}

ApiResult<void> remote_create_folder(Stores& ctx, const Entry& folder) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::entry_path(ctx.store, folder));
    log_info(kNormal, "API remote create folder", {{"id", folder.id}, {"path", std::string(abs.as_str())}});
    if (folder.id > RESERVE_ID)
        VL_TRY(record_remote_event(ctx, folder.revision, remote::op::CreateEntry{remote::RemoteEntry::from_entry(folder)}));
    VL_TRY_ASSIGN(MaybeEntry stored, fe::fe_inner::add_entry_status(ctx.database(), folder.id, EntryFlags{EntryFlags::REMOTE}));
    if (stored) refresh_cached_folder(ctx, *stored);
    for (const auto& child : ctx.cache().child_folders(folder.id)) VL_TRY(remote_create_folder(ctx, child.entry));
    return {};
}

ApiResult<void> fs_create_folder(LocalSide& ctx, const Entry& folder) {
    VL_TRY_ASSIGN(paths::AbsPathBuf abs, fe::fe_impl::folder_path(ctx.store, folder.id));
    log_info(kNormal, "API fs create folder", {{"id", folder.id}, {"path", std::string(abs.as_str())}});
    if (folder.id > RESERVE_ID) {
        VL_TRY(create_dir_locked(ctx, abs.to_path_buf()));
        VL_TRY(sync_entry_inode(ctx, folder.id, abs.to_path_buf()));
    }
    for (const auto& child : ctx.cache().child_folders(folder.id)) VL_TRY(fs_create_folder(ctx, child.entry));
    return {};
}

}  // namespace vellora::core::api
