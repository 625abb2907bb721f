/*
 * Turns the state of files on disk into library entries and finds or makes the folders they belong
 * to. read_facts feeds both the making of a new entry and the update of an old one, while the two
 * sync functions record only inode, mtime and the LOCAL_BLOB flag. Folder lookups go through the
 * store's cache, file lookups through the database. Missing folders are made by recursion towards
 * the root, and the FsContext form first clears away a file entry that holds the wanted name.
 */
#include "vellora_core/fs/entry_file.h"

#include "base/log.h"
#include "vellora_core/db/fe/entries.h"

#include "libs/fs_watch/ignore.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/fs/delete.h"
#include "vellora_core/fs/file_md.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/media_type.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/util/time.h"

namespace vellora::core::fs {

namespace {

Error entry_file_path_error(const paths::PathError& e) { return Error::wrap(ErrorKind::Path, e.message(), e.debug()); }

struct Facts {
    std::string content_type;
    std::string content_hash;
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    db::Metadata metadata;
    bool metadata_unreadable = false;
};

// A failed hash or stat ends the reading, but unreadable metadata does not: it is passed on as a
// flag beside whatever metadata there is.
Result<Facts, Error> read_facts(platform::FileSystem& files, const std::filesystem::path& p, const MediaReaders& readers) {
    Facts f;
    f.content_type = media_type::from_path(files, p);
    auto hash = util::content_hash(files, p);
    if (!hash.ok()) return err(Error::from_io(hash.error()));
    f.content_hash = std::move(hash).value();
    // The inode, size and mtime from one look.
    auto st = files.stat(p);
    if (!st.ok()) return err(Error::from_io(st.error()));
    // An inode above the signed range turns negative, 2^64-1 becoming -1. Whoever compares it with
    // a stored one must cast the same way, as the sync functions below do.
    f.inode = static_cast<std::int64_t>(st->inode);  // kept bit for bit
    f.size = static_cast<std::int64_t>(st->size);
    f.mtime = core::util::time::to_millis(st->modified);
    metadata::FileMd md = metadata::file_md_from_path(files, p, readers);
    f.metadata = std::move(md.metadata);
    f.metadata_unreadable = md.unreadable;
    return f;
}

bool is_root(const db::fe::FeStore& store, const std::filesystem::path& p) {
    return fs_watch::path_equals(p.native(), store.root_path.as_str());
}

}  // namespace

Result<std::uint64_t, std::error_code> util::file_inode(platform::FileSystem& files, const std::filesystem::path& path) {
    auto st = files.stat(path);
    if (!st.ok()) return err(st.error());
    return st->inode;
}

namespace path {

Result<db::Entry, Error> entry_from_file(platform::FileSystem& files, const std::filesystem::path& p,
                                         const MediaReaders& readers) {
    VL_TRY_ASSIGN(Facts f, read_facts(files, p, readers));
    db::Entry e = db::Entry::make_new();
    e.name = file_name_lossy(p);
    e.kind = db::EntryKind::File;
    e.size = f.size;
    e.content_type = std::move(f.content_type);
    e.content_hash = std::move(f.content_hash);
    e.metadata = std::move(f.metadata);
    e.inode = f.inode;
    e.mtime = f.mtime;
    // This assignment replaces all status bits, so further flags have to be inserted after it.
    e.status.bits = db::EntryFlags::LOCAL_BLOB;
    // The pipeline's metadata step would only read and log the same failure again.
    if (f.metadata_unreadable) e.status.insert(db::EntryFlags::LOCAL_METADATA_FAIL);
    return e;
}

Result<db::Entry, Error> create_entry_from_file(FsContext& ctx, const std::filesystem::path& p) {
    // The file is read before any folder is made, so an unreadable file leaves no new folders in
    // the library.
    VL_TRY_ASSIGN(db::Entry e, entry_from_file(*ctx.files, p, *ctx.media));
    VL_TRY_ASSIGN(e.id, ctx.flake->next_id());
    std::filesystem::path parent = p.parent_path();
    if (is_root(ctx.store, parent)) {
        // The root is no folder that get_or_create_folder accepts, so its entry comes straight
        // from the cache, here for the sake of its sync mode.
        auto root = ctx.store.cache->get(db::ROOT_ID);
        if (!root) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: 1"));
        e.parent_id = db::ROOT_ID;
        e.is_hidden = root->entry.is_hidden;
    } else {
        auto abs = paths::AbsPathBuf::try_from_path_buf(parent);
        if (!abs.ok()) return err(entry_file_path_error(abs.error()));
        // May create several levels of folders. The mode is then taken from the nearest one.
        VL_TRY_ASSIGN(db::Entry folder, get_or_create_folder(ctx, abs->as_abs_path()));
        e.parent_id = folder.id;
        e.is_hidden = folder.is_hidden;
    }
    return ctx.ops->create_file_entry(std::move(e));
}

Result<db::Entry, Error> create_entry_from_file(FsContext& ctx, paths::AbsPath p) {
    return create_entry_from_file(ctx, p.to_path_buf());
}

Result<void, Error> update_entry_from_file(FsContext& ctx, const db::Entry& entry, const std::filesystem::path& p) {
    VL_TRY_ASSIGN(Facts f, read_facts(*ctx.files, p, *ctx.media));
    // Id, name, parent and sync mode are not passed, so this call carries only what was read from
    // the file.
    VL_TRY(ctx.ops->update_entry_content(entry, f.size, std::move(f.content_type), std::move(f.content_hash),
                                         std::move(f.metadata), f.inode, f.mtime));
    return {};
}

Result<void, Error> update_entry_from_file(FsContext& ctx, const db::Entry& entry, paths::AbsPath p) {
    return update_entry_from_file(ctx, entry, p.to_path_buf());
}

Result<std::optional<db::Entry>, Error> sync_entry_inode(platform::FileSystem& files, db::fe::FeStore& store,
                                                         const db::Entry& entry, const std::filesystem::path& p) {
    auto inode_r = util::file_inode(files, p);
    if (!inode_r.ok()) return err(Error::from_io(inode_r.error()));
    auto inode = static_cast<std::int64_t>(*inode_r);
    auto now = files.stat(p);
    if (!now.ok()) return err(Error::from_io(now.error()));
    const std::int64_t mtime = core::util::time::to_millis(now->modified);
    // Both must match: with the same inode but an mtime gone from 1000 to 2000 the row is written
    // again. Times are compared in milliseconds, so a finer change can go unnoticed.
    if (entry.inode == inode && entry.mtime == mtime) {
        // Folders have no content of their own, so the flag is not added to them.
        if (entry.kind == db::EntryKind::Folder || entry.status.contains(db::EntryFlags::LOCAL_BLOB)) return std::nullopt;
        return db::fe::fe_inner::add_entry_status(store.database, entry.id, db::EntryFlags{db::EntryFlags::LOCAL_BLOB});
    }
    VL_TRY_ASSIGN(auto updated, db::fe::fe_inner::update_entry_inode(store.database, entry.id, inode, mtime));
    // The folder cache keeps an inode index of folders; the store leaves it to us.
    if (updated && updated->kind == db::EntryKind::Folder) store.cache->update_entry(*updated);
    return updated;
}

Result<std::optional<db::Entry>, Error> sync_entry_inode(platform::FileSystem& files, db::fe::FeStore& store,
                                                         const db::Entry& entry, paths::AbsPath p) {
    return sync_entry_inode(files, store, entry, p.to_path_buf());
}

Result<db::Entry, Error> sync_fetched_inode(platform::FileSystem& files, db::fe::FeStore& store, const db::Entry& entry,
                                            const std::filesystem::path& p) {
    auto now = files.stat(p);
    if (!now.ok()) return err(Error::from_io(now.error()));
    const auto inode = static_cast<std::int64_t>(now->inode);
    const std::int64_t mtime = core::util::time::to_millis(now->modified);
    // The content hash is checked by the same write that sets the bit, so a
    // change pulled in between cannot be marked as fetched.
    VL_TRY_ASSIGN(auto stored, db::fe::fe_inner::update_entry_inode(store.database, entry.id, inode, mtime,
                                                                      entry.content_hash));
    // The returned row shows whether the write took hold: a missing or deleted entry, another hash
    // or an absent LOCAL_BLOB each mean that the file on disk cannot count as this entry's
    // content.
    if (!stored || stored->is_deleted || stored->content_hash != entry.content_hash ||
        !stored->status.contains(db::EntryFlags::LOCAL_BLOB))
        return err(Error::with_text(ErrorKind::FileError,
                                    "Entry changed while its content was fetched: " + std::to_string(entry.id)));
    return *stored;
}

Result<std::optional<db::fe::CachedFolder>, Error> folder_by_path(const db::fe::FeStore& store, paths::AbsPath p) {
    auto rel = p.strip_prefix(store.root_path.as_str());
    if (!rel.ok())
        return err(Error::with_text(ErrorKind::InvalidPath, "Entry Path must prefix with library path: " + std::string(p.as_str())));
    // Only the cache is asked, so an unknown folder gives an empty result and not an error.
    return store.cache->get_by_relative_path(std::filesystem::path(std::string(*rel)));
}

Result<std::optional<db::Entry>, Error> entry_by_path(const db::fe::FeStore& store, paths::AbsPath p) {
    if (!p.strip_prefix(store.root_path.as_str()).ok())
        return err(Error::with_text(ErrorKind::InvalidPath,
                                    "Entry Path should be prefixed with library path: " + std::string(p.as_str())));
    auto parent = p.parent();
    if (!parent || !p.file_name())
        return err(Error::with_text(ErrorKind::InvalidPath, "Entry parent not found: " + std::string(p.as_str())));
    const std::string name = file_name_lossy_abs(p);
    std::int64_t parent_id = db::ROOT_ID;
    // The root's id is known, so only deeper parents need the cache.
    if (!(*parent == store.root_path.as_abs_path())) {
        VL_TRY_ASSIGN(auto folder, folder_by_path(store, *parent));
        // With the parent unknown nothing can be stored below it, which is an answer and not a
        // failure.
        if (!folder) return std::optional<db::Entry>{};
        parent_id = folder->entry.id;
    }
    // with_connection needs a non-const database; the callback only fetches.
    db::Database& database = const_cast<db::Database&>(store.database);
    return database.with_connection<std::optional<db::Entry>>([&](db::sqlite::Connection& c) {
        return db::fe::entries::fetch_entry_by_name_with_conn(c, parent_id, name);
    });
}

// Climbs until a cached folder or the root is met, then makes folders on the way back. For
// /lib/a/b/c with only a cached, it calls make(id of a, "b") and then make(id of b, "c"). A path
// outside the library fails in folder_by_path before anything is made. If a later make fails, the
// folders made before it are not undone here.
Result<db::Entry, Error> get_or_create_folder(const db::fe::FeStore& store, paths::AbsPath p, const FolderMaker& make) {
    if (p == store.root_path.as_abs_path())
        return err(Error::with_text(ErrorKind::InvalidPath, "Can not create folder with root path"));
    VL_TRY_ASSIGN(auto cached, folder_by_path(store, p));
    if (cached) return cached->entry;
    auto parent = p.parent();
    if (!parent) return err(Error::with_text(ErrorKind::InvalidPath, "Can not create folder with root path"));
    std::int64_t parent_id = db::ROOT_ID;
    if (!(*parent == store.root_path.as_abs_path())) {
        // The owned copy keeps the parent's path alive for the whole recursive call.
        auto owned = paths::AbsPathBuf::try_from_path_buf(parent->to_path_buf());
        if (!owned.ok()) return err(entry_file_path_error(owned.error()));
        VL_TRY_ASSIGN(db::Entry pf, get_or_create_folder(store, owned->as_abs_path(), make));
        parent_id = pf.id;
    }
    return make(parent_id, file_name_lossy_abs(p));
}

namespace {

constexpr std::string_view kEntryFileTarget = "vellora_core::fs::path";

// A file's entry under the name of the folder to be made, whose path is a
// folder on disk now: the user replaced the file by a folder of its name, so
// the file's entry goes as for any file that went, and the name is free.
Result<void, Error> replaced_file_gives_way(FsContext& ctx, std::int64_t parent_id, const std::string& name) {
    VL_TRY_ASSIGN(auto holder, ctx.store.database.with_connection<std::optional<db::Entry>>([&](db::sqlite::Connection& c) {
        return db::fe::entries::fetch_entry_by_name_with_conn(c, parent_id, name);
    }));
    // An online-only entry is left alone, since no file of it is expected on disk. This and the
    // other early successes let the folder creation go on with the name still taken.
    if (!holder || holder->kind == db::EntryKind::Folder || holder->is_hidden == db::SyncMode::OnlyOnline) return {};
    auto at = db::fe::fe_impl::entry_path(ctx.store, *holder);
    if (!at.ok()) return {};
    // lstat does not follow links, so a link to a folder does not count as the replacing folder.
    auto st = ctx.files->lstat(at->to_path_buf());
    if (!st.ok() || !st->is_dir()) return {};
    if (!holder->inode) {
        // Never on this disk (its content is only in the cloud yet): the
        // folder is no replacement of it, and it takes another name.
        VL_TRY_ASSIGN(std::string free_name, db::fe::fe_impl::get_available_name(ctx.store.database, parent_id, name));
        log::info(kEntryFileTarget, "FS folder meets a file not fetched here yet, renaming the file",
                  {{"id", holder->id}, {"path", std::string(at->as_str())}, {"new_name", free_name}});
        VL_TRY(ctx.ops->rename_entry_fs(holder->id, std::move(free_name)));
        return {};
    }
    log::info(kEntryFileTarget, "FS file replaced by folder", {{"id", holder->id}, {"path", std::string(at->as_str())}});
    // The holder is then trashed as online-only or deleted, depending on login and its REMOTE
    // flag. An error here stops the folder from being made.
    return del::on_local_entry_missing(ctx, *holder);
}

}  // namespace

Result<db::Entry, Error> get_or_create_folder(FsContext& ctx, paths::AbsPath p) {
    return get_or_create_folder(ctx.store, p, [&ctx](std::int64_t parent_id, std::string name) -> Result<db::Entry, Error> {
        // Runs for each missing level just before it is made, so a replaced file is also noticed
        // among the ancestors. It needs the name, which is moved away only afterwards.
        VL_TRY(replaced_file_gives_way(ctx, parent_id, name));
        return ctx.ops->create_folder(parent_id, std::move(name));
    });
}

Result<std::int64_t, Error> folder_id_for_path(FsContext& ctx, paths::AbsPath p) {
    // Answered first because get_or_create_folder refuses the root.
    if (p == ctx.store.root_path.as_abs_path()) return db::ROOT_ID;
    VL_TRY_ASSIGN(db::Entry e, get_or_create_folder(ctx, p));
    return e.id;
}

}  // namespace path
}  // namespace vellora::core::fs
