#include "vellora_core/syncer/worker/handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/paths/validate.h"
#include "platform/hidden.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/move.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/fs/delete.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/read.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::handler {

namespace {

constexpr std::string_view kHandlerTarget = "vellora_core::fs::event::handler";
namespace stdfs = std::filesystem;
using K = fs_watch::FsEvent::Kind;

Error handler_path_error(const paths::PathError& e) { return Error::wrap(ErrorKind::Path, e.message(), e.debug()); }

Result<paths::AbsPathBuf, Error> handler_validate(const stdfs::path& p) {
    auto v = paths::AbsPathBuf::try_from_path_buf(p);
    if (!v.ok()) return err(handler_path_error(v.error()));
    return std::move(*v);
}

std::string handler_text(paths::AbsPath p) { return std::string(p.as_str()); }

// A name beginning with "~" that is hidden: here the lock-file names office
// programs write beside a document stand in for it.
Result<bool, Error> handler_is_temporary(platform::FileSystem& files, paths::AbsPath p) {
    auto name = p.file_name();
    if (!name) return err(Error::with_text(ErrorKind::InvalidPath, handler_text(p)));
    if (!platform::is_office_lock_name(std::string(*name))) return false;
    if (auto st = files.stat(std::string(p.as_str())); !st.ok()) return err(Error::from_io(st.error()));
    log::info(kHandlerTarget, "Ignore temporary file", {{"path", handler_text(p)}});
    return true;
}

bool handler_is_root(const Stores& ctx, paths::AbsPath p) { return p == ctx.store.root_path.as_abs_path(); }

bool is_only_online(const db::Entry& e) { return e.is_hidden == db::SyncMode::OnlyOnline; }

Result<void, Error> handle_write_file(Context& ctx, fs::FsContext& fsx, const stdfs::path& at) {
    VL_TRY_ASSIGN(paths::AbsPathBuf path, handler_validate(at));
    VL_TRY_ASSIGN(bool temporary, handler_is_temporary(ctx.files(), path.as_abs_path()));
    if (temporary) return {};
    log::debug(kHandlerTarget, "FS handle write file", {{"path", handler_text(path.as_abs_path())}});
    VL_TRY_ASSIGN(auto entry, fs::path::entry_by_path(ctx.store, path.as_abs_path()));
    if (!entry) {
        // As a creation: it may be an entry's file that moved here.
        log::warn(kHandlerTarget, "FS write non-existent file, creating new one ...",
                  {{"path", handler_text(path.as_abs_path())}});
        return handle_create_file(ctx, fsx, path.as_abs_path());
    }
    if (entry->kind == db::EntryKind::Folder) {
        VL_TRY(replace_folder_by_file(fsx, *entry, path.as_abs_path()));
        return {};
    }
    VL_TRY_ASSIGN(bool same, fs::util::is_same_content(ctx.files(), *entry, path.as_abs_path()));
    if (same) {
        VL_TRY(fs::path::sync_entry_inode(ctx.files(), ctx.store, *entry, path.as_abs_path()));
        return {};
    }
    return fs::path::update_entry_from_file(fsx, *entry, path.as_abs_path());
}

Result<void, Error> handle_remove_folder(Stores& ctx, const EventSink& events, fs::FsContext& fsx,
                                         const stdfs::path& at) {
    VL_TRY_ASSIGN(paths::AbsPathBuf path, handler_validate(at));
    if (handler_is_root(ctx, path.as_abs_path())) {
        (void)events.emit_event(records::LibraryEvent{records::library_event::Exit{}});
        return {};
    }
    log::info(kHandlerTarget, "FS handle remove folder", {{"path", handler_text(path.as_abs_path())}});
    VL_TRY_ASSIGN(auto folder, fs::path::folder_by_path(ctx.store, path.as_abs_path()));
    if (!folder || is_only_online(folder->entry)) return {};
    if (auto r = fs::del::on_local_entry_missing(fsx, folder->entry); !r.ok()) {
        log::error(kHandlerTarget, "Failed to delete folder",
                   {{"error", r.error().log_text()}, {"id", folder->entry.id}, {"path", handler_text(path.as_abs_path())}});
    }
    return {};
}

// The entry whose file now stands at `path` though the library records it
// at another path: the entry with its inode, size and mtime, whose own path
// no longer holds that inode (a second link is not a move). With its path.
Result<std::optional<std::pair<db::Entry, paths::AbsPathBuf>>, Error> entry_moved_to(Context& ctx, paths::AbsPath path) {
    using Found = std::optional<std::pair<db::Entry, paths::AbsPathBuf>>;
    auto found = ctx.files().lstat(std::string(path.as_str()));
    if (!found.ok() || !found->is_regular()) return Found{};
    const platform::FsStat& st = *found;
    VL_TRY_ASSIGN(auto other, ctx.database().with_connection<std::optional<db::Entry>>([&](db::sqlite::Connection& c) {
        return db::fe::entries::fetch_entry_by_inode_with_conn(c, static_cast<std::int64_t>(st.inode));
    }));
    if (!other || other->id <= db::RESERVE_ID || other->kind == db::EntryKind::Folder || other->is_deleted ||
        is_only_online(*other))
        return Found{};
    // A freed inode goes to the next new file at once: size and mtime must agree too.
    if (other->size != static_cast<std::int64_t>(st.size) || !other->mtime ||
        *other->mtime != core::util::time::to_millis(st.modified))
        return Found{};
    auto recorded = db::fe::fe_impl::entry_path(ctx.store, *other);
    if (!recorded.ok()) return Found{};
    if (auto old = ctx.files().lstat(std::string(recorded->as_str())); old.ok() && old->inode == st.inode) return Found{};
    return Found{std::pair{std::move(*other), std::move(*recorded)}};
}

Result<void, Error> handle_remove_file(Context& ctx, fs::FsContext& fsx, const stdfs::path& at) {
    VL_TRY_ASSIGN(paths::AbsPathBuf path, handler_validate(at));
    if (handler_is_root(ctx, path.as_abs_path())) {
        log::warn(kHandlerTarget, "FS handle remove file with same path as library",
                  {{"path", handler_text(path.as_abs_path())}});
        return {};
    }
    log::debug(kHandlerTarget, "FS handle remove file", {{"path", handler_text(path.as_abs_path())}});
    auto entry = fs::path::entry_by_path(ctx.store, path.as_abs_path());
    if (!entry.ok() || !*entry || is_only_online(**entry)) return {};
    // A file stands at the path again (removed and written anew before this
    // notice was handled): the entry takes its content as a write gives it,
    // keeping its id and all the user gave it, unless the file is another
    // entry's that moved here, whose own notice follows. This entry's own
    // file may have moved on too (a swap through a passing name): it stays
    // for that notice, or for the scan of its folder, to place or remove.
    if (auto st = ctx.files().lstat(std::string(path.as_str()));
        st.ok() && st->is_regular() && (*entry)->kind == db::EntryKind::File) {
        auto moved = entry_moved_to(ctx, path.as_abs_path());
        if (moved.ok() && !*moved) {
            log::info(kHandlerTarget, "FS removed file is back, updating its entry",
                      {{"id", (*entry)->id}, {"path", handler_text(path.as_abs_path())}});
            return handle_write_file(ctx, fsx, path.to_path_buf());
        }
        if (moved.ok() && (*entry)->inode) {
            log::info(kHandlerTarget, "FS removed file's name taken by another entry's file, leaving its entry to be placed",
                      {{"id", (*entry)->id}, {"path", handler_text(path.as_abs_path())}, {"other_id", (*moved)->first.id}});
            return {};
        }
    }
    if (auto r = fs::del::on_local_entry_missing(fsx, **entry); !r.ok()) {
        log::error(kHandlerTarget, "FS failed to delete file",
                   {{"error", r.error().log_text()}, {"id", (*entry)->id}, {"path", handler_text(path.as_abs_path())}});
    }
    return {};
}

// The name under which `folder` now holds `inode`, other than `except`.
std::optional<std::string> name_holding_inode(platform::FileSystem& files, const stdfs::path& folder,
                                              std::uint64_t inode, const std::string& except) {
    auto items = files.list_dir(folder);
    if (!items.ok()) return std::nullopt;
    for (const auto& item : *items) {
        if (item.meta && item.meta->inode == inode && item.name != except && utf8::is_valid(item.name)) return item.name;
    }
    return std::nullopt;
}

// The entry of a folder that is gone from `path`, another folder standing
// there now (removed and another one moved or renamed under its name, the
// notices merged): it leaves the library with the entries below it, as a
// replaced file's entry does; the disk is not touched. The entry `keep`, of
// the folder that arrived, is first taken out of that tree when it lies in it.
Result<void, Error> drop_replaced_folder(Context& ctx, const db::Entry& gone, paths::AbsPath path,
                                         std::optional<std::int64_t> keep) {
    log::info(kHandlerTarget, "FS folder replaced by another, removing its entry",
              {{"old_id", gone.id}, {"path", handler_text(path)}});
    if (keep && *keep != gone.id) {
        const auto above = ctx.cache().ancestor_ids(*keep);
        if (std::find(above.begin(), above.end(), gone.id) != above.end())
            VL_TRY(api::move_entry(ctx, true, *keep, gone.parent_id, std::nullopt, api::NameConflictAction::Rename));
    }
    VL_TRY(api::delete_entry(ctx, true, gone));
    return {};
}

// Whether the folder entry at `path` is of a folder that is gone: it records
// an inode, the folder there now has another one, and none beside it has
// the recorded one (a folder renamed beside it is left to its own notice).
bool folder_replaced(platform::FileSystem& files, const db::Entry& folder, paths::AbsPath path) {
    if (is_only_online(folder) || !folder.inode) return false;
    const auto here = fs::util::file_inode(files, path.to_path_buf());
    const auto inode = static_cast<std::uint64_t>(*folder.inode);
    if (!here.ok() || *here == inode) return false;
    return !name_holding_inode(files, fs::path::parent_path(path.to_path_buf()), inode, fs::path::file_name_lossy_abs(path));
}

Result<void, Error> handle_rename_file(Context& ctx, fs::FsContext& fsx, const stdfs::path& from_raw,
                                       const stdfs::path& to_raw, std::vector<std::int64_t>* out_of_step) {
    VL_TRY_ASSIGN(paths::AbsPathBuf from, handler_validate(from_raw));
    VL_TRY_ASSIGN(paths::AbsPathBuf dest, fs::path::resolve_conflict(ctx.files(), to_raw));
    if (from == dest) {
        log::info(kHandlerTarget, "FS handle rename same path file",
                  {{"source", handler_text(from.as_abs_path())}, {"destination", handler_text(dest.as_abs_path())}});
        return {};
    }
    log::debug(kHandlerTarget, "FS handle rename file",
              {{"source", handler_text(from.as_abs_path())}, {"destination", handler_text(dest.as_abs_path())}});
    VL_TRY_ASSIGN(auto source, fs::path::entry_by_path(ctx.store, from.as_abs_path()));
    if (!source || is_only_online(*source)) return handle_create_file(ctx, fsx, dest.as_abs_path());
    // In a cycle of renames merged by the watcher the entry at `from` may be
    // another file's, which took that name meanwhile (see folders below).
    if (auto here = ctx.files().lstat(std::string(dest.as_str()));
        here.ok() && source->inode && static_cast<std::uint64_t>(*source->inode) != here->inode) {
        VL_TRY_ASSIGN(auto moved, entry_moved_to(ctx, dest.as_abs_path()));
        if (moved && moved->first.id != source->id) {
            source = std::move(moved->first);
            from = std::move(moved->second);
            if (from == dest) return {};
        }
    }
    const std::string old_name = fs::path::file_name_lossy(from.to_path_buf());
    const std::string new_name = fs::path::file_name_lossy(dest.to_path_buf());
    VL_TRY_ASSIGN(paths::AbsPathBuf parent, handler_validate(fs::path::parent_path(dest.to_path_buf())));
    VL_TRY_ASSIGN(std::int64_t parent_id, fs::path::folder_id_for_path(fsx, parent.as_abs_path()));
    VL_TRY_ASSIGN(auto existing, ctx.database().with_connection<std::optional<db::Entry>>([&](db::sqlite::Connection& c) {
        return db::fe::entries::fetch_entry_by_name_with_conn(c, parent_id, new_name);
    }));
    if (existing && is_only_online(*existing)) {
        const stdfs::path new_path = fs::path::available_path(ctx.files(), dest.to_path_buf());
        log::info(kHandlerTarget, "FS rename conflict file with only_online one, renaming ...",
                  {{"path", handler_text(dest.as_abs_path())}, {"new_path", new_path.string()}});
        if (auto m = move_aside(ctx.files(), dest.to_path_buf()); !m.ok()) {
            log::warn(kHandlerTarget, "FS failed to rename file",
                      {{"error", m.error().log_text()}, {"path", handler_text(dest.as_abs_path())}, {"new_path", new_path.string()}});
        }
        return {};
    }
    // Where the entry found under the new name has its file now, when that
    // is still in the folder under another name, or where the source came
    // from: two files that swapped names or places through a third (the
    // watcher merges a -> t, t -> b into a -> b) come as two renames onto
    // each other's names.
    std::optional<std::string> moved_to;
    std::optional<std::int64_t> moved_into;  // its folder, when not this one
    if (existing && existing->id != source->id) {
        if (existing->inode) {
            const auto inode = static_cast<std::uint64_t>(*existing->inode);
            const auto here = fs::util::file_inode(ctx.files(), dest.to_path_buf());
            if (here.ok() && *here == inode) {
                // The file here is that entry's own: this rename was applied with the other one.
                log::info(kHandlerTarget, "FS handle rename file already in place",
                          {{"id", existing->id}, {"destination", handler_text(dest.as_abs_path())}});
                return {};
            }
            moved_to = name_holding_inode(ctx.files(), parent.to_path_buf(), inode, new_name);
            if (auto there = fs::util::file_inode(ctx.files(), from.to_path_buf()); !moved_to && there.ok() && *there == inode) {
                VL_TRY_ASSIGN(paths::AbsPathBuf back, handler_validate(fs::path::parent_path(from.to_path_buf())));
                VL_TRY_ASSIGN(std::int64_t back_id, fs::path::folder_id_for_path(fsx, back.as_abs_path()));
                moved_to = old_name;
                moved_into = back_id;
            }
        }
        if (moved_to) {
            // It gives way under a free name and takes its file's name once the source has left it.
            log::info(kHandlerTarget, "FS rename file onto one that moved, swapping",
                      {{"id", source->id}, {"name", new_name}, {"old_id", existing->id}, {"moved_to", *moved_to}});
            VL_TRY_ASSIGN(std::string aside, db::fe::fe_impl::get_available_name(ctx.database(), parent_id, new_name));
            VL_TRY(api::update_entry_name(ctx, true, existing->id, aside));
        } else {
            log::info(kHandlerTarget, "FS rename file but find already existing one, removing",
                      {{"id", source->id}, {"name", new_name}, {"old_id", existing->id}});
            // The file took its place on disk: the entry leaves the library, the disk is not touched.
            if (auto r = api::delete_entry(ctx, true, *existing); !r.ok()) {
                log::error(kHandlerTarget, "FS failed to delete old file", {{"error", r.error().log_text()}, {"old_id", existing->id}});
            }
        }
    }
    VL_TRY(api::move_entry(ctx, true, source->id, parent_id, std::nullopt, api::NameConflictAction::Rename));
    if (old_name != new_name) VL_TRY(api::update_entry_name(ctx, true, source->id, new_name));
    if (moved_to) {
        std::optional<Error> failed;
        if (moved_into) {
            auto m = api::move_entry(ctx, true, existing->id, *moved_into, std::nullopt, api::NameConflictAction::Rename);
            if (!m.ok()) failed = m.error();
        }
        if (!failed) {
            if (auto r = api::update_entry_name(ctx, true, existing->id, *moved_to); !r.ok()) failed = r.error();
        }
        if (failed) {
            log::warn(kHandlerTarget, "FS failed to rename file", {{"error", failed->log_text()}, {"id", existing->id}});
            // Left under the free name, which holds no file of its own.
            if (out_of_step) out_of_step->push_back(moved_into.value_or(parent_id));
        }
    }
    return {};
}

Result<void, Error> handle_rename_folder_event(Context& ctx, fs::FsContext& fsx, const stdfs::path& from_raw,
                                               const stdfs::path& to_raw, RefusedPaths* unread) {
    VL_TRY_ASSIGN(paths::AbsPathBuf from, handler_validate(from_raw));
    VL_TRY_ASSIGN(paths::AbsPathBuf dest, fs::path::resolve_conflict(ctx.files(), to_raw));
    if (from == dest) {
        log::warn(kHandlerTarget, "FS handle rename same path folder",
                  {{"source", handler_text(from.as_abs_path())}, {"destination", handler_text(dest.as_abs_path())}});
        return {};
    }
    log::info(kHandlerTarget, "FS handle rename folder",
              {{"source", handler_text(from.as_abs_path())}, {"destination", handler_text(dest.as_abs_path())}});
    VL_TRY_ASSIGN(auto source, fs::path::folder_by_path(ctx.store, from.as_abs_path()));
    if (!source || is_only_online(source->entry)) return handle_create_folder(ctx, fsx, dest.as_abs_path(), unread);
    // In a cycle of renames merged by the watcher, the folder now at `from`
    // in the library may be another one that took that name meanwhile: the
    // folder that arrived is the one the library records its inode for.
    if (auto here = fs::util::file_inode(ctx.files(), dest.to_path_buf());
        here.ok() && source->entry.inode && static_cast<std::uint64_t>(*source->entry.inode) != *here) {
        auto moved = ctx.store.cache->get_by_inode(static_cast<std::int64_t>(*here));
        if (moved && moved->entry.id != source->entry.id && !is_only_online(moved->entry) &&
            !ctx.store.cache->is_in_trash(moved->entry.id)) {
            if (auto now_at = db::fe::fe_impl::folder_path(ctx.store, moved->entry.id); now_at.ok()) {
                source = std::move(moved);
                from = std::move(*now_at);
                if (from == dest) return {};
            }
        }
    }
    VL_TRY_ASSIGN(auto target, fs::path::folder_by_path(ctx.store, dest.as_abs_path()));
    if (!target) return handle_rename_folder(ctx, fsx, source->entry.id, from.as_abs_path(), dest.as_abs_path());
    stdfs::path new_path = fs::path::available_path(ctx.files(), dest.to_path_buf());
    if (!is_only_online(target->entry)) {
        auto idx = fs::util::file_inode(ctx.files(), dest.to_path_buf());
        if (!idx.ok()) return err(Error::from_io(idx.error()));
        if (target->entry.inode && static_cast<std::uint64_t>(*target->entry.inode) == *idx) {
            log::info(kHandlerTarget, "FS rename conflict folder path with same one, skip ...",
                      {{"path", handler_text(dest.as_abs_path())}});
            return {};
        }
        // Two folders that swapped names or places through a third come as
        // two renames onto each other's names (as files do, see above): the
        // target's folder is beside it under another name, or where the
        // source came from, so it gives way in the library and then follows
        // its folder, and the user's folders keep their names.
        const std::string new_name = fs::path::file_name_lossy(dest.to_path_buf());
        const stdfs::path dest_parent = fs::path::parent_path(dest.to_path_buf());
        std::optional<stdfs::path> moved_to;
        if (target->entry.inode) {
            const auto inode = static_cast<std::uint64_t>(*target->entry.inode);
            if (auto name = name_holding_inode(ctx.files(), dest_parent, inode, new_name)) {
                moved_to = dest_parent / *name;
            } else if (auto there = fs::util::file_inode(ctx.files(), from.to_path_buf()); there.ok() && *there == inode) {
                moved_to = from.to_path_buf();
            }
        }
        if (moved_to) {
            log::info(kHandlerTarget, "FS rename folder onto one that moved, swapping",
                      {{"id", source->entry.id}, {"name", new_name}, {"old_id", target->entry.id}, {"moved_to", moved_to->string()}});
            VL_TRY_ASSIGN(std::string aside, db::fe::fe_impl::get_available_name(ctx.database(), target->entry.parent_id, new_name));
            VL_TRY_ASSIGN(paths::AbsPathBuf aside_path, handler_validate(dest_parent / aside));
            VL_TRY_ASSIGN(paths::AbsPathBuf back, handler_validate(*moved_to));
            VL_TRY(api::update_entry_name(ctx, true, target->entry.id, aside));
            VL_TRY(handle_rename_folder(ctx, fsx, source->entry.id, from.as_abs_path(), dest.as_abs_path()));
            if (auto r = handle_rename_folder(ctx, fsx, target->entry.id, aside_path.as_abs_path(), back.as_abs_path()); !r.ok()) {
                log::warn(kHandlerTarget, "FS failed to rename folder", {{"error", r.error().log_text()}, {"id", target->entry.id}});
            }
            return {};
        }
        // The target's folder is gone and this one took its name: the user's
        // folder stays as it is and its entry takes the name.
        if (target->entry.inode) {
            VL_TRY(drop_replaced_folder(ctx, target->entry, dest.as_abs_path(), source->entry.id));
            VL_TRY_ASSIGN(paths::AbsPathBuf now_at, db::fe::fe_impl::folder_path(ctx.store, source->entry.id));
            return handle_rename_folder(ctx, fsx, source->entry.id, now_at.as_abs_path(), dest.as_abs_path());
        }
    }
    log::info(kHandlerTarget, "FS rename conflict folder path with existent one, renaming ...",
              {{"path", handler_text(dest.as_abs_path())}, {"new_path", new_path.string()}});
    auto moved = move_aside(ctx.files(), dest.to_path_buf());
    if (!moved.ok()) {
        // The source entry takes the free name all the same.
        log::warn(kHandlerTarget, "FS failed to rename folder",
                  {{"error", moved.error().log_text()}, {"path", handler_text(dest.as_abs_path())}, {"new_path", new_path.string()}});
    }
    VL_TRY_ASSIGN(paths::AbsPathBuf aside, handler_validate(moved.ok() ? *moved : new_path));
    return handle_rename_folder(ctx, fsx, source->entry.id, from.as_abs_path(), aside.as_abs_path());
}

}  // namespace

Result<stdfs::path, Error> move_aside(platform::FileSystem& files, const stdfs::path& path, const fs_watch::IgnoreRules* lockdown) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path target = fs::path::available_path(files, path);
        auto r = lockdown ? api::file_ops::move_path_locked(files, lockdown, path, target, api::file_ops::Overwrite::Never)
                          : api::file_ops::rename_path(files, path, target, api::file_ops::Overwrite::Never);
        if (r.ok()) return target;
        // Taken meanwhile: try the next free name.
        if (!files.stat(target).ok() || !files.stat(path).ok()) return err(r.error());
    }
    return err(Error::with_text(ErrorKind::FileError, "No free name for " + path.string()));
}

namespace {

// A file met at a path the library has no entry for may be one whose move
// was seen by half: moved into a folder made a moment before, ahead of that
// folder's watch, so its name-from came without a name-to. The entry with
// its inode, size and mtime, whose own path no longer holds that inode, is
// this file: it follows as a rename and keeps its id and all the user gave it.
Result<bool, Error> follow_moved_file(Context& ctx, fs::FsContext& fsx, paths::AbsPath path) {
    VL_TRY_ASSIGN(auto moved, entry_moved_to(ctx, path));
    if (!moved) return false;
    auto& [other, recorded] = *moved;
    log::info(kHandlerTarget, "FS file found moved, following it with its entry",
              {{"id", other.id}, {"source", handler_text(recorded.as_abs_path())}, {"destination", handler_text(path)}});
    auto parent = path.parent();
    if (!parent) return err(Error::with_text(ErrorKind::InvalidPath, handler_text(path)));
    VL_TRY_ASSIGN(std::int64_t parent_id, fs::path::folder_id_for_path(fsx, *parent));
    if (parent_id != other.parent_id)
        VL_TRY(api::move_entry(ctx, true, other.id, parent_id, std::nullopt, api::NameConflictAction::Rename));
    const std::string new_name = fs::path::file_name_lossy_abs(path);
    if (new_name != other.name) VL_TRY(api::update_entry_name(ctx, true, other.id, new_name));
    return true;
}

// The entries below a folder whose path grew, top down: each one whose path
// is now too long is renamed shorter on disk and in the library, keeping its
// id, as a new file with such a path would be. Failures are logged; the
// rest goes on.
void repair_long_paths_below(LocalSide& ctx, std::int64_t folder_id, const stdfs::path& folder_path) {
    std::vector<std::pair<std::int64_t, stdfs::path>> stack{{folder_id, folder_path}};
    while (!stack.empty()) {
        auto [id, dir] = std::move(stack.back());
        stack.pop_back();
        auto children = ctx.database().with_connection<std::vector<db::Entry>>(
            [&](db::sqlite::Connection& c) { return db::fe::entries::find_children_with_conn(c, id); });
        if (!children.ok()) {
            log::error(kHandlerTarget, "FS failed to list folder", {{"error", children.error().log_text()}, {"id", id}});
            continue;
        }
        for (const auto& child : *children) {
            stdfs::path at = dir / child.name;
            if (paths::validate::too_long(at.native(), ctx.files()) && !is_only_online(child)) {
                auto repaired = fs::path::resolve_conflict(ctx.files(), at);
                if (!repaired.ok()) {
                    log::error(kHandlerTarget, "FS failed to shorten path",
                               {{"error", repaired.error().log_text()}, {"id", child.id}, {"path", at.string()}});
                    continue;
                }
                const std::string name = fs::path::file_name_lossy(repaired->to_path_buf());
                log::info(kHandlerTarget, "FS path too long after folder rename, renamed shorter",
                          {{"id", child.id}, {"path", at.string()}, {"new_name", name}});
                if (name != child.name) {
                    if (auto r = api::update_entry_name(ctx, true, child.id, name); !r.ok()) {
                        log::error(kHandlerTarget, "FS failed to update entry name",
                                   {{"error", r.error().log_text()}, {"id", child.id}, {"new_name", name}});
                        continue;
                    }
                }
                at = repaired->to_path_buf();
            }
            if (child.kind == db::EntryKind::Folder) stack.emplace_back(child.id, std::move(at));
        }
    }
}

}  // namespace

Result<bool, Error> replace_folder_by_file(fs::FsContext& fsx, const db::Entry& folder, paths::AbsPath path) {
    if (folder.kind != db::EntryKind::Folder || is_only_online(folder)) return false;
    if (auto st = fsx.files->lstat(std::string(path.as_str())); !st.ok() || !st->is_regular()) return false;
    log::info(kHandlerTarget, "FS folder replaced by file", {{"id", folder.id}, {"path", handler_text(path)}});
    VL_TRY(fs::del::on_local_entry_missing(fsx, folder));
    VL_TRY(fs::path::create_entry_from_file(fsx, path));
    return true;
}

Result<void, Error> handle_create_file(Context& ctx, fs::FsContext& fsx, paths::AbsPath path) {
    log::debug(kHandlerTarget, "FS handle create file", {{"path", handler_text(path)}});
    VL_TRY_ASSIGN(auto entry, fs::path::entry_by_path(ctx.store, path));
    if (!entry) {
        VL_TRY_ASSIGN(bool followed, follow_moved_file(ctx, fsx, path));
        if (!followed) VL_TRY(fs::path::create_entry_from_file(fsx, path));
        return {};
    }
    if (entry->kind == db::EntryKind::Folder) {
        VL_TRY_ASSIGN(bool replaced, replace_folder_by_file(fsx, *entry, path));
        if (replaced) return {};
    }
    VL_TRY_ASSIGN(bool same, fs::util::is_same_content(ctx.files(), *entry, path));
    if (is_only_online(*entry)) {
        if (same) {
            log::info(kHandlerTarget, "FS create conflict file path with same content, removing", {{"path", handler_text(path)}});
            if (auto r = fs::util::remove_file(ctx.files(), path.to_path_buf()); !r.ok())
                log::warn(kHandlerTarget, "FS failed to remove file", {{"error", r.error().log_text()}, {"path", handler_text(path)}});
        } else {
            stdfs::path new_path = fs::path::available_path(ctx.files(), path.to_path_buf());
            log::info(kHandlerTarget, "FS create conflict file path with different content, renaming ...",
                      {{"path", handler_text(path)}, {"new_path", new_path.string()}});
            if (auto r = move_aside(ctx.files(), path.to_path_buf()); !r.ok())
                log::warn(kHandlerTarget, "FS failed to rename file",
                          {{"error", r.error().log_text()}, {"path", handler_text(path)}, {"new_path", new_path.string()}});
        }
        return {};
    }
    if (!same) return fs::path::update_entry_from_file(fsx, *entry, path);
    VL_TRY(fs::path::sync_entry_inode(ctx.files(), ctx.store, *entry, path));
    return {};
}

Result<void, Error> handle_create_folder(Context& ctx, fs::FsContext& fsx, paths::AbsPath path,
                                         RefusedPaths* unread) {
    log::info(kHandlerTarget, "FS handle create folder", {{"path", handler_text(path)}});
    VL_TRY_ASSIGN(auto folder, fs::path::folder_by_path(ctx.store, path));
    if (folder && !handler_is_root(ctx, path) && folder_replaced(ctx.files(), folder->entry, path)) {
        // Taken in below as a folder new here, or one moved here.
        std::optional<std::int64_t> arrived;
        if (auto idx = fs::util::file_inode(ctx.files(), path.to_path_buf()); idx.ok()) {
            if (auto moved = ctx.cache().get_by_inode(static_cast<std::int64_t>(*idx)); moved) arrived = moved->entry.id;
        }
        VL_TRY(drop_replaced_folder(ctx, folder->entry, path, arrived));
        folder.reset();
    }
    if (folder) {
        if (is_only_online(folder->entry)) {
            stdfs::path new_path = fs::path::available_path(ctx.files(), path.to_path_buf());
            log::info(kHandlerTarget, "FS create conflict folder path with only_online one, renaming ...",
                      {{"path", handler_text(path)}, {"new_path", new_path.string()}});
            if (auto r = move_aside(ctx.files(), path.to_path_buf()); !r.ok())
                log::warn(kHandlerTarget, "FS failed to rename folder",
                          {{"error", r.error().log_text()}, {"path", handler_text(path)}, {"new_path", new_path.string()}});
            return {};
        }
        if (!handler_is_root(ctx, path)) VL_TRY(fs::path::sync_entry_inode(ctx.files(), ctx.store, folder->entry, path));
    } else {
        auto idx = fs::util::file_inode(ctx.files(), path.to_path_buf());
        if (!idx.ok()) return err(Error::from_io(idx.error()));
        auto moved = ctx.cache().get_by_inode(static_cast<std::int64_t>(*idx));
        if (moved && moved->entry.id > db::RESERVE_ID) {
            VL_TRY_ASSIGN(paths::AbsPathBuf recorded, db::fe::fe_impl::entry_path(ctx.store, moved->entry));
            if (!(recorded.as_abs_path() == path))
                VL_TRY(handle_rename_folder(ctx, fsx, moved->entry.id, recorded.as_abs_path(), path));
        } else {
            VL_TRY(fs::path::get_or_create_folder(fsx, path));
        }
    }
    auto items = fs::read_dir_sorted(ctx.files(), path.to_path_buf(), ctx.ignores);
    if (!items.ok()) {
        // Its entry is made: its items come in with the change of mode that opens it.
        if (fs::util::is_refused(items.error()) && unread) unread->add(path.to_path_buf());
        return err(Error::from_io(items.error()));
    }
    for (const auto& item : *items) {
        // The library is stopping: the rest of the folder is left to the next start's scan.
        if (ctx.syncer && ctx.syncer->stopping()) return {};
        // Links are never followed: a link to an ancestor would recurse without end.
        if (!item.meta || item.meta->is_symlink) continue;
        const stdfs::path child = path.to_path_buf() / item.name;
        // A name the library cannot hold is escaped as the scan and a lone
        // file's event escape it; one such name never ends the walk, or the
        // rest of a folder moved in would stay out of the library.
        auto c = fs::path::resolve_conflict(ctx.files(), child);
        if (!c.ok()) {
            log::warn(kHandlerTarget, "FS skip invalid path: " + child.string(), {{"error", c.error().log_text()}});
            continue;
        }
        if (item.meta->is_dir) {
            // Nor does one folder the system refuses the program: the rest
            // of the walk goes on without it.
            if (auto r = handle_create_folder(ctx, fsx, c->as_abs_path(), unread); !r.ok()) {
                if (!refused_reading(r.error())) return r;
                log::warn(kHandlerTarget, "FS skip folder it may not read: " + c->to_path_buf().string(),
                          {{"error", r.error().log_text()}});
            }
        } else {
            if (auto st = ctx.files().lstat(c->to_path_buf()); !st.ok() || !st->is_regular()) continue;
            // Nor does one file the system refuses the program: it comes in
            // when a change of its mode opens it.
            if (auto r = handle_create_file(ctx, fsx, c->as_abs_path()); !r.ok()) {
                if (!refused_reading(r.error())) return r;
                log::warn(kHandlerTarget, "FS skip file it may not read: " + c->to_path_buf().string(),
                          {{"error", r.error().log_text()}});
                if (unread) unread->add(c->to_path_buf());
            }
        }
    }
    return {};
}

Result<void, Error> handle_rename_folder(Context& ctx, fs::FsContext& fsx, std::int64_t id, paths::AbsPath source,
                                         paths::AbsPath destination) {
    if (source == destination) {
        log::warn(kHandlerTarget, "FS rename same path folder",
                  {{"source", handler_text(source)}, {"destination", handler_text(destination)}});
        return {};
    }
    log::info(kHandlerTarget, "FS rename folder", {{"source", handler_text(source)}, {"destination", handler_text(destination)}});
    auto sp = source.parent();
    auto dp = destination.parent();
    if (!sp || !dp) return err(Error::with_text(ErrorKind::InvalidPath, handler_text(destination)));
    if (!(*sp == *dp)) {
        VL_TRY_ASSIGN(paths::AbsPathBuf parent, handler_validate(dp->to_path_buf()));
        VL_TRY_ASSIGN(std::int64_t parent_id, fs::path::folder_id_for_path(fsx, parent.as_abs_path()));
        VL_TRY(api::move_entry(ctx, true, id, parent_id, std::nullopt, api::NameConflictAction::Rename));
    }
    const std::string old_name = fs::path::file_name_lossy_abs(source);
    const std::string new_name = fs::path::file_name_lossy_abs(destination);
    if (old_name != new_name) VL_TRY(api::update_entry_name(ctx, true, id, new_name));
    // Only a longer path can push the paths below it past the limit.
    if (utf8::count_chars(destination.as_str()) > utf8::count_chars(source.as_str()))
        repair_long_paths_below(ctx, id, destination.to_path_buf());
    return {};
}

bool walk_cut_short(Context& ctx, const fs_watch::FsEvent& event) {
    if (event.kind != K::CreateFolder || platform::exists_no_follow(ctx.files(), event.at)) return false;
    auto at = paths::AbsPath::try_from_path(event.at);
    if (!at.ok()) return false;
    auto folder = fs::path::folder_by_path(ctx.store, *at);
    return folder.ok() && folder->has_value();
}

bool held_back_by_resources(const Error& e) {
    switch (e.kind()) {
        case ErrorKind::DbConnect:
        case ErrorKind::TransactionCommit: return true;
        // A unique name taken meanwhile or a row gone is about this event alone.
        case ErrorKind::Sql: return !e.is_unique_violation() && e.sql_kind() != SqlErrorKind::NotFound;
        case ErrorKind::Io:
            // Out of descriptors or memory, a failing or full disk; a file
            // gone or unreadable (ENOENT, EACCES, ...) is not retried.
            for (int code : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EIO, ENOSPC, EDQUOT}) {
                if (e.text() == Error::from_io(std::error_code(code, std::generic_category())).text()) return true;
            }
            return false;
        default: return false;
    }
}

bool refused_reading(const Error& e) {
    if (e.kind() != ErrorKind::Io) return false;
    for (int code : {EACCES, EPERM}) {
        if (e.text() == Error::from_io(std::error_code(code, std::generic_category())).text()) return true;
    }
    return false;
}

namespace {

// The file entry at `at` and the file there disagree: no file, or a file of
// another inode, stands under the entry's name, or a file no entry names.
bool out_of_step_at(Context& ctx, const stdfs::path& at) {
    auto path = paths::AbsPathBuf::try_from_path_buf(at);
    if (!path.ok() || handler_is_root(ctx, path->as_abs_path()) || ctx.ignores.is_ignored_path(at)) return false;
    auto entry = fs::path::entry_by_path(ctx.store, path->as_abs_path());
    if (!entry.ok()) return false;
    auto here = ctx.files().lstat(at);
    if (!*entry) {
        if (!here.ok() || !here->is_regular()) return false;
        auto name = path->as_abs_path().file_name();
        return name && !platform::is_office_lock_name(std::string(*name));
    }
    const db::Entry& e = **entry;
    if (e.kind == db::EntryKind::Folder || is_only_online(e)) return false;
    if (!here.ok()) return here.error() == std::errc::no_such_file_or_directory;
    return here->is_regular() && e.inode && static_cast<std::uint64_t>(*e.inode) != here->inode;
}

Result<void, Error> dispatch_fs_event(Context& ctx, fs::FsContext& fsx, const fs_watch::FsEvent& event,
                                      std::vector<std::int64_t>* out_of_step, RefusedPaths* unread) {
    log::debug(kHandlerTarget, "Handle FsEvent", {{"event", event.debug()}});
    switch (event.kind) {
        case K::CreateFile: {
            VL_TRY_ASSIGN(paths::AbsPathBuf path, fs::path::resolve_conflict(ctx.files(), event.at));
            VL_TRY_ASSIGN(bool temporary, handler_is_temporary(ctx.files(), path.as_abs_path()));
            if (temporary) return {};
            // Only regular files become entries; a link is left alone, and an
            // entry whose file it replaced is gone.
            if (auto st = ctx.files().lstat(path.to_path_buf()); st.ok() && !st->is_regular()) {
                if (st->is_dir()) return {};
                return handle_remove_file(ctx, fsx, path.to_path_buf());
            }
            return handle_create_file(ctx, fsx, path.as_abs_path());
        }
        case K::CreateFolder: {
            VL_TRY_ASSIGN(paths::AbsPathBuf path, fs::path::resolve_conflict(ctx.files(), event.at));
            return handle_create_folder(ctx, fsx, path.as_abs_path(), unread);
        }
        case K::RenameFile: return handle_rename_file(ctx, fsx, event.at, event.to, out_of_step);
        case K::RenameFolder: return handle_rename_folder_event(ctx, fsx, event.at, event.to, unread);
        case K::RemoveFile: return handle_remove_file(ctx, fsx, event.at);
        case K::RemoveFolder: return handle_remove_folder(ctx, ctx, fsx, event.at);
        case K::WriteFile:
        case K::ContinuousWriteFile: {
            // A file replaced by a folder of its name, its two notices merged.
            auto st = ctx.files().lstat(event.at);
            if (st.ok() && st->is_dir()) {
                VL_TRY_ASSIGN(paths::AbsPathBuf path, fs::path::resolve_conflict(ctx.files(), event.at));
                return handle_create_folder(ctx, fsx, path.as_abs_path(), unread);
            }
            // A link, a FIFO or a socket in the file's place: never opened (a
            // FIFO would hold the worker for good), and the entry's file is gone.
            if (st.ok() && !st->is_regular()) return handle_remove_file(ctx, fsx, event.at);
            return handle_write_file(ctx, fsx, event.at);
        }
        case K::Any: log::warn(kHandlerTarget, "Receive FsEvent:Any", {{"path", event.at.string()}}); return {};
        case K::ChangeMetadata:
        case K::Error: log::warn(kHandlerTarget, "Other FsEvent: " + event.debug()); return {};
    }
    return {};
}

}  // namespace

Result<void, Error> handle_fs_event(Context& ctx, fs::FsContext& fsx, const fs_watch::FsEvent& event,
                                    std::vector<std::int64_t>* out_of_step, RefusedPaths* unread) {
    auto handled = dispatch_fs_event(ctx, fsx, event, out_of_step, unread);
    const bool file_event = event.kind == K::CreateFile || event.kind == K::RenameFile || event.kind == K::RemoveFile ||
                            event.kind == K::WriteFile || event.kind == K::ContinuousWriteFile;
    if (!out_of_step || !file_event) return handled;
    // Notices read against an older library (quick renames through a passing
    // name) can leave entries and files apart at the paths they name.
    for (const stdfs::path* at : {&event.at, &event.to}) {
        if (at->empty() || !out_of_step_at(ctx, *at)) continue;
        auto folder = paths::AbsPathBuf::try_from_path_buf(fs::path::parent_path(*at));
        if (!folder.ok()) continue;
        if (auto f = fs::path::folder_by_path(ctx.store, folder->as_abs_path()); f.ok() && *f)
            out_of_step->push_back((*f)->entry.id);
    }
    return handled;
}

}  // namespace vellora::core::syncer::handler
