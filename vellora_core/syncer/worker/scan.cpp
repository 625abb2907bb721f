#include "vellora_core/syncer/worker/scan.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/trash.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/fs/delete.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/read.h"
#include "vellora_core/syncer/worker/handler.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::scan {

namespace {

constexpr std::string_view kScanTarget = "vellora_core::syncer::fs::scan";
namespace stdfs = std::filesystem;
using MaybeEntry = std::optional<db::Entry>;
using ScanChild = db::fe::entries::ScanChild;
using ScanChildren = std::map<std::string, ScanChild>;

bool scan_only_online(const db::Entry& e) { return e.is_hidden == db::SyncMode::OnlyOnline; }
bool scan_only_online(const ScanChild& c) { return c.is_hidden == db::SyncMode::OnlyOnline; }

Result<MaybeEntry, Error> scan_by_inode(Stores& ctx, std::int64_t inode) {
    return ctx.database().with_connection<MaybeEntry>(
        [&](db::sqlite::Connection& c) { return db::fe::entries::fetch_entry_by_inode_with_conn(c, inode); });
}

struct ScanIdentity {
    std::uint64_t inode = 0;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
};

// From the walk's own lstat of a regular file (no link, so it is the file's
// stat), with the mtime in milliseconds as `file_mtime_millis` gives it.
ScanIdentity scan_identity(const platform::FsStat& st) {
    return ScanIdentity{st.inode, core::util::time::to_millis(st.modified), static_cast<std::int64_t>(st.size)};
}

enum class ScanKind { Folder, File, Other };

// The listing's stat is taken without following links, as lstat.
ScanKind scan_kind(const fs::DirItemMeta& m) {
    if (m.is_symlink) return ScanKind::Other;
    if (m.is_dir) return ScanKind::Folder;
    return m.is_regular ? ScanKind::File : ScanKind::Other;
}

ScanIdentity scan_identity(const fs::DirItemMeta& m) {
    return ScanIdentity{m.inode, core::util::time::to_millis(m.modified), static_cast<std::int64_t>(m.size)};
}

// A freed inode number goes to the next new file at once: the entry found by
// inode is this file only when what a moved file keeps agrees too.
Result<bool, Error> scan_same_file(platform::FileSystem& files, const db::Entry& e, const ScanIdentity& id,
                                   const stdfs::path& p) {
    if (e.size != id.size) return false;
    if (e.mtime && *e.mtime == id.mtime) return true;
    if (!e.content_hash) return false;
    return fs::util::is_same_content(files, e, p);
}

class Scanner {
public:
    Scanner(Context& ctx, fs::FsContext& fsx) : ctx_(ctx), fsx_(fsx) {}
    bool held_back() const { return held_back_; }
    bool refused() const { return refused_; }
    // The walk ended early for the library's stop: the items it did not
    // reach are left to the next start's scan, and no entry is taken for missing.
    bool stopped() const { return stopped_; }
    handler::RefusedPaths take_unread() { return std::exchange(unread_, {}); }

    // From `start`, the library root or a folder below it.
    Result<void, Error> walk(paths::AbsPathBuf start) {
        std::deque<paths::AbsPathBuf> queue{std::move(start)};
        while (!queue.empty()) {
            paths::AbsPathBuf dir = std::move(queue.front());
            queue.pop_front();
            log::debug(kScanTarget, "FS scan folder", {{"path", std::string(dir.as_str())}});
            VL_TRY_ASSIGN(std::optional<std::int64_t> folder_id, folder_id_at(dir));
            VL_TRY_ASSIGN(ScanChildren children, children_of(folder_id));
            auto items = fs::read_dir_sorted(ctx_.files(), dir.to_path_buf(), ctx_.ignores);
            if (!items.ok()) {
                // A folder the user removed or moved after it was queued: its
                // notice, waiting for the scan to end, brings its rows in line.
                if (dir != ctx_.store.root_path && gone(items.error())) {
                    log::debug(kScanTarget, "FS scan skip folder gone: " + std::string(dir.as_str()));
                    continue;
                }
                // One folder the user closed to the program must not stop the
                // scan of all others; its rows stay as they are, unseen.
                if (dir != ctx_.store.root_path && fs::util::is_refused(items.error())) {
                    log::warn(kScanTarget, "FS scan skip folder it may not read: " + std::string(dir.as_str()),
                              {{"error", items.error().message()}});
                    refused_ = true;
                    unread_.add(dir.to_path_buf());
                    continue;
                }
                return err(Error::from_io(items.error()));
            }
            for (const auto& item : *items) {
                if (ctx_.syncer && ctx_.syncer->stopping()) {
                    stopped_ = true;
                    return {};
                }
                auto resolved = fs::path::resolve_conflict(ctx_.files(), item.path);
                if (!resolved.ok()) {
                    log::warn(kScanTarget, "FS scan skip invalid path: " + item.path.string(), {{"error", resolved.error().log_text()}});
                    continue;
                }
                const stdfs::path path = resolved->to_path_buf();
                const std::string name = fs::path::file_name_lossy(path);
                // An operation of the program is moving this item and writes its
                // row itself: neither listed anew nor taken for missing.
                if (ctx_.ignores.is_locked_down(path.native())) {
                    log::debug(kScanTarget, "FS scan skip path in use: " + path.string());
                    children.erase(name);
                    continue;
                }
                auto r = item_rules(item, path, name, folder_id, children, queue);
                // The same for an item gone while the rules looked at it.
                if (!r.ok() && !platform::exists_no_follow(ctx_.files(), path)) {
                    log::debug(kScanTarget, "FS scan skip item gone: " + path.string(), {{"error", r.error().log_text()}});
                    continue;
                }
                VL_TRY(r);
            }
            for (auto& [n, e] : children) missing_.insert(e.id);
        }
        return {};
    }

    // One file the walk or a notice was refused, once its mode opens (or it
    // is gone): the walk's rules for it, then the entry spared for it
    // settled as a missing one, unless the file is its own or is refused
    // again. Entries the rules push out of the file's name are left to the
    // next start's scan: their files may lie anywhere in the library.
    // Without a spared entry only a file no entry names whose inode an
    // entry records elsewhere gets the rules; false for any other.
    Result<bool, Error> settle_refused(const stdfs::path& path, std::optional<std::int64_t> spared) {
        // Being moved by an operation, which writes the rows itself.
        if (ctx_.ignores.is_locked_down(path.native())) return true;
        auto st = ctx_.files().lstat(path);
        const bool file = st.ok() && st->is_regular();
        if (!spared) {
            if (!file) return false;
            VL_TRY_ASSIGN(paths::AbsPathBuf at, validated(path));
            VL_TRY_ASSIGN(MaybeEntry named, fs::path::entry_by_path(ctx_.store, at.as_abs_path()));
            if (named) return false;
            VL_TRY_ASSIGN(MaybeEntry other, scan_by_inode(ctx_, static_cast<std::int64_t>(st->inode)));
            if (!other || other->kind == db::EntryKind::Folder || scan_only_online(*other)) return false;
            VL_TRY_ASSIGN(bool kept, keeps_own_item(*other, st->inode));
            if (kept) return false;
        }
        if (file) {
            VL_TRY_ASSIGN(paths::AbsPathBuf dir, validated(fs::path::parent_path(path)));
            VL_TRY_ASSIGN(std::optional<std::int64_t> folder_id, folder_id_at(dir));
            VL_TRY_ASSIGN(ScanChildren children, children_of(folder_id));
            const std::string name = fs::path::file_name_lossy(path);
            auto r = file_rule(path, name, folder_id, children, scan_identity(*st));
            if (!r.ok() && platform::exists_no_follow(ctx_.files(), path)) return err(std::move(r).error());
        }
        missing_.clear();
        if (spared && !placed_.count(*spared) && unread_.empty()) {
            missing_.insert(*spared);
            resolve_missing();
        }
        return true;
    }

    void resolve_missing() {
        for (std::int64_t id : missing_) {
            auto fetched = ctx_.database().with_connection<MaybeEntry>(
                [&](db::sqlite::Connection& c) { return db::fe::entries::fetch_entry_with_conn(c, id); });
            if (!fetched.ok() || !*fetched) continue;
            // A file the walk could not read may be this entry's own, moved.
            if (spared_.count(id)) continue;
            const db::Entry& e = **fetched;
            if (scan_only_online(e)) continue;
            if (!e.inode || !e.mtime) {
                log::info(kScanTarget, "FS scan skip deleting entry without inode",
                          {{"id", e.id}, {"name", e.name}, {"kind", static_cast<int>(e.kind)}});
                continue;
            }
            if (e.kind != db::EntryKind::Folder && !e.status.contains(db::EntryFlags::LOCAL_BLOB)) continue;
            auto p = db::fe::fe_impl::entry_path(ctx_.store, e);
            if (!p.ok()) {
                log::error(kScanTarget, "FS scan entry path not exist", {{"error", p.error().log_text()}, {"id", e.id}});
                continue;
            }
            // Only a file or folder of its own keeps the entry: a link in its
            // place is skipped as every link is, and never followed.
            if (auto st = ctx_.files().lstat(p->to_path_buf()); st.ok() && (st->is_dir() || st->is_regular())) continue;
            // Moved away by an operation that is writing its row now.
            if (ctx_.ignores.is_locked_down(p->as_str())) continue;
            if (e.parent_id != db::TRASH_ID && finish_trash_move(e)) continue;
            if (auto r = fs::del::on_local_entry_missing(fsx_, e); !r.ok())
                log::error(kScanTarget, "FS scan failed to delete entry", {{"error", r.error().log_text()}, {"id", e.id}});
        }
    }

private:
    // A stop between a trash move's file and its row leaves the file at the
    // top of the trash folder under the inode its row records: the move the
    // user asked for is finished, rather than the entry taken for gone (and
    // its file recycled later with no row).
    bool finish_trash_move(const db::Entry& e) {
        if (!trash_items_) {
            trash_items_.emplace();
            // Only items no row of the trash holds: the others are entries of their own.
            auto held = ctx_.database().with_connection<std::vector<ScanChild>>(
                [&](db::sqlite::Connection& c) { return db::fe::entries::find_scan_children_with_conn(c, db::TRASH_ID); });
            if (!held.ok()) return false;
            std::unordered_set<std::string> names;
            for (const auto& c : *held) names.insert(c.name);
            const stdfs::path trash = ctx_.store.trash_path.to_path_buf();
            if (auto items = ctx_.files().list_dir(trash); items.ok()) {
                for (auto& item : *items)
                    if (item.meta && !item.meta->is_symlink() && !names.count(item.name))
                        trash_items_->emplace(item.meta->inode, std::move(item));
            }
        }
        auto it = trash_items_->find(static_cast<std::uint64_t>(*e.inode));
        if (it == trash_items_->end() || it->second.meta->is_dir() != (e.kind == db::EntryKind::Folder)) return false;
        const std::string name = it->second.name;
        std::optional<std::string> new_name;
        if (name != e.name) new_name = name;
        const auto source = api::folder_relative_path_text(ctx_.store, e.parent_id);
        auto stored = db::fe::fe_impl::move_entry_to_trash(ctx_.store, e.id, db::TRASH_ID, new_name, source,
                                                           util::time::now(*ctx_.clock));
        if (!stored.ok() || !*stored) {
            if (!stored.ok())
                log::error(kScanTarget, "FS scan failed to finish a move to the trash",
                           {{"error", stored.error().log_text()}, {"id", e.id}});
            return false;
        }
        trash_items_->erase(it);
        log::info(kScanTarget, "FS scan found the entry in the trash: its move to the trash is finished",
                  {{"id", e.id}, {"name", name}});
        if ((*stored)->status.contains(db::EntryFlags::REMOTE)) {
            const db::Entry& now = **stored;
            if (auto q = api::queue_remote(ctx_, now.revision,
                                           syncer::remote::op::MoveEntryToTrash{e.id, now.parent_id, new_name, source,
                                                                                now.updated_at});
                !q.ok())
                log::error(kScanTarget, "FS scan failed to queue the move to the trash", {{"error", q.error().log_text()}});
        }
        return true;
    }

    // The entry of the folder at `dir`; none for a folder the library has no
    // entry of its own for, or one that lives only in the cloud.
    Result<std::optional<std::int64_t>, Error> folder_id_at(const paths::AbsPathBuf& dir) {
        if (dir == ctx_.store.root_path) return std::optional<std::int64_t>(db::ROOT_ID);
        VL_TRY_ASSIGN(auto f, fs::path::folder_by_path(ctx_.store, dir.as_abs_path()));
        if (f && f->entry.kind == db::EntryKind::Folder && !scan_only_online(f->entry))
            return std::optional<std::int64_t>(f->entry.id);
        return std::optional<std::int64_t>();
    }

    Result<ScanChildren, Error> children_of(std::optional<std::int64_t> folder_id) {
        ScanChildren children;
        if (!folder_id) return children;
        VL_TRY_ASSIGN(auto list, ctx_.database().with_connection<std::vector<ScanChild>>([&](db::sqlite::Connection& c) {
            return db::fe::entries::find_scan_children_with_conn(c, *folder_id);
        }));
        for (auto& e : list) children.emplace(e.name, std::move(e));
        return children;
    }

    static bool gone(std::error_code e) {
        return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
    }

    // One listed item: a folder joins the queue, a file gets its row.
    Result<void, Error> item_rules(const fs::DirItem& item, const stdfs::path& path, const std::string& name,
                                   std::optional<std::int64_t> folder_id, ScanChildren& children,
                                   std::deque<paths::AbsPathBuf>& queue) {
        // The listing's own stat serves while the item kept its path;
        // a renamed or vanished item is looked at again.
        ScanKind kind;
        ScanIdentity id;
        if (item.meta && path == item.path) {
            kind = scan_kind(*item.meta);
            id = scan_identity(*item.meta);
        } else {
            auto st = ctx_.files().lstat(path);
            if (!st.ok()) return err(Error::from_io(st.error()));
            kind = st->is_dir() ? ScanKind::Folder : st->is_regular() ? ScanKind::File : ScanKind::Other;
            id = scan_identity(*st);
        }
        if (kind == ScanKind::Folder) {
            VL_TRY_ASSIGN(auto next, folder_rule(path, name, folder_id, children));
            VL_TRY_ASSIGN(paths::AbsPathBuf q, validated(next));
            queue.push_back(std::move(q));
        } else if (kind == ScanKind::File) {
            VL_TRY(file_rule(path, name, folder_id, children, id));
        }
        return {};
    }

    // The whole row of a child that the rules go on to change.
    Result<MaybeEntry, Error> full_entry(std::int64_t id) {
        return ctx_.database().with_connection<MaybeEntry>(
            [&](db::sqlite::Connection& c) { return db::fe::entries::fetch_entry_with_conn(c, id); });
    }

    // The file at folder/name is another entry's, which takes that name: an
    // entry whose row still holds it (its own file moved away, as in a swap of
    // names) gives way under a free name, and is looked at with the missing
    // ones once the walk is done, unless the walk meets its file first.
    Result<void, Error> make_room(std::int64_t folder, const std::string& name, std::int64_t taker) {
        VL_TRY_ASSIGN(MaybeEntry holder, ctx_.database().with_connection<MaybeEntry>([&](db::sqlite::Connection& c) {
            return db::fe::entries::fetch_entry_by_name_with_conn(c, folder, name);
        }));
        if (!holder || holder->id == taker || scan_only_online(*holder)) return {};
        VL_TRY_ASSIGN(std::string free_name, db::fe::fe_impl::get_available_name(ctx_.database(), folder, name));
        log::info(kScanTarget, "FS scan name held by an entry whose file went elsewhere, renaming it",
                  {{"id", holder->id}, {"name", name}, {"new_name", free_name}});
        VL_TRY(api::update_entry_name(ctx_, true, holder->id, free_name));
        missing_.insert(holder->id);
        return {};
    }

    Result<paths::AbsPathBuf, Error> validated(const stdfs::path& p) {
        auto v = paths::AbsPathBuf::try_from_path_buf(p);
        if (!v.ok()) return err(Error::wrap(ErrorKind::Path, v.error().message(), v.error().debug()));
        return std::move(*v);
    }

    stdfs::path rename_conflicting_path(const stdfs::path& path) {
        stdfs::path new_path = fs::path::available_path(ctx_.files(), path);
        log::info(kScanTarget, "FS scan conflict path with only_online entry, renaming ...",
                  {{"entry_path", path.string()}, {"new_path", new_path.string()}});
        auto moved = handler::move_aside(ctx_.files(), path);
        if (!moved.ok()) {
            log::error(kScanTarget, "FS scan failed to rename entry",
                       {{"error", moved.error().log_text()}, {"entry_path", path.string()}, {"new_path", new_path.string()}});
            return new_path;
        }
        return *moved;
    }

    // The entry found by the inode in hand still has its own item at the
    // path it records: the same one (a second link, the library mounted
    // inside itself), or for a file one of its size and content, or of its
    // size and time while its content is not known yet (a copy on a disk
    // that gave out inodes anew). Such an entry stays where it is.
    Result<bool, Error> keeps_own_item(const db::Entry& e, std::uint64_t inode) {
        auto ep = db::fe::fe_impl::entry_path(ctx_.store, e);
        if (!ep.ok()) return false;
        auto st = ctx_.files().lstat(ep->to_path_buf());
        if (!st.ok()) return false;
        if (e.kind == db::EntryKind::Folder) return st->is_dir() && st->inode == inode;
        if (!st->is_regular()) return false;
        if (st->inode == inode) return true;
        const ScanIdentity there = scan_identity(*st);
        if (there.size != e.size) return false;
        if (!e.content_hash) return e.mtime && *e.mtime == there.mtime;
        auto same = fs::util::is_same_content(ctx_.files(), e, ep->to_path_buf());
        // Unreadable now: the entry is not taken from a file that may be its own.
        return !same.ok() || *same;
    }

    Result<void, Error> relocate(const stdfs::path& path, const db::Entry& e, std::optional<std::int64_t> folder_id,
                                 const std::string& name) {
        bool follows = e.kind == db::EntryKind::Folder;
        if (!follows && e.mtime) {
            VL_TRY_ASSIGN(std::int64_t mtime, core::util::time::file_mtime_millis(path));
            follows = mtime >= *e.mtime;
        }
        auto ep = db::fe::fe_impl::entry_path(ctx_.store, e);
        if (!follows && !ep.ok()) {
            log::error(kScanTarget, "FS scan failed to get entry path", {{"error", ep.error().log_text()}});
            return {};
        }
        // A file goes back on disk only to its entry's own path, while that
        // is free: never under a made-up name, beside another file there.
        if (!follows && platform::exists_no_follow(ctx_.files(), ep->to_path_buf())) follows = true;
        if (follows) {
            VL_TRY(make_room(folder_id.value_or(e.parent_id), name, e.id));
            // Moved first and named after: the name is free in the folder the
            // file is in now, while in the entry's old folder another entry
            // may hold it (two files of one name that swapped folders).
            std::string current = e.name;
            if (folder_id && *folder_id != e.parent_id) {
                if (auto r = api::move_entry(ctx_, true, e.id, *folder_id, std::nullopt, api::NameConflictAction::Rename); !r.ok())
                    log::error(kScanTarget, "FS scan failed to move entry",
                               {{"error", r.error().log_text()}, {"id", e.id}, {"entry_parent_id", e.parent_id}, {"to_parent_id", *folder_id}});
                VL_TRY_ASSIGN(MaybeEntry moved, full_entry(e.id));
                if (moved) current = moved->name;
            }
            if (name != current) {
                if (auto r = api::update_entry_name(ctx_, true, e.id, name); !r.ok())
                    log::error(kScanTarget, "FS scan failed to update entry name",
                               {{"error", r.error().log_text()}, {"id", e.id}, {"entry_name", current}, {"to_name", name}});
            }
            return {};
        }
        // The entry's own path is free (above): the file goes back there, and
        // a file that took it meanwhile is never written over.
        const stdfs::path target = ep->to_path_buf();
        if (auto r = api::file_ops::rename_path(ctx_.files(), path, target, api::file_ops::Overwrite::Never); !r.ok())
            return err(Error::with_text(ErrorKind::Io, r.error().message()));
        if (auto r = fs::path::sync_entry_inode(ctx_.files(), ctx_.store, e, target); !r.ok())
            log::error(kScanTarget, "FS scan failed to update entry inode", {{"error", r.error().log_text()}, {"new_path", target.string()}});
        return {};
    }

    Result<stdfs::path, Error> folder_rule(const stdfs::path& path, const std::string& name,
                                           std::optional<std::int64_t> folder_id, ScanChildren& children) {
        auto it = children.find(name);
        if (it != children.end()) {
            const ScanChild e = std::move(it->second);
            children.erase(it);
            if (scan_only_online(e)) {
                stdfs::path np = rename_conflicting_path(path);
                VL_TRY_ASSIGN(paths::AbsPathBuf v, validated(np));
                if (auto r = fs::path::get_or_create_folder(fsx_, v.as_abs_path()); !r.ok())
                    failed("FS scan failed to create folder", r.error(), "new_path", np);
                return np;
            }
            if (e.kind != db::EntryKind::Folder) {
                // The file was replaced by this folder while the program was closed.
                VL_TRY_ASSIGN(paths::AbsPathBuf v, validated(path));
                if (auto r = fs::path::get_or_create_folder(fsx_, v.as_abs_path()); !r.ok())
                    failed("FS scan failed to create folder", r.error(), "entry_path", path);
                return path;
            }
            auto idx = fs::util::file_inode(ctx_.files(), path);
            if (!idx.ok()) return err(Error::from_io(idx.error()));
            VL_TRY_ASSIGN(std::int64_t mtime, core::util::time::file_mtime_millis(path));
            if (e.inode == static_cast<std::int64_t>(*idx) && e.mtime == mtime) return path;
            VL_TRY_ASSIGN(MaybeEntry full, full_entry(e.id));
            if (full) VL_TRY(fs::path::sync_entry_inode(ctx_.files(), ctx_.store, *full, path));
            return path;
        }
        auto idx = fs::util::file_inode(ctx_.files(), path);
        if (!idx.ok()) return err(Error::from_io(idx.error()));
        auto moved = ctx_.cache().get_by_inode(static_cast<std::int64_t>(*idx));
        if (!moved || moved->entry.id <= db::RESERVE_ID) {
            VL_TRY_ASSIGN(paths::AbsPathBuf v, validated(path));
            if (auto r = fs::path::get_or_create_folder(fsx_, v.as_abs_path()); !r.ok())
                failed("FS scan failed to create folder", r.error(), "entry_path", path);
            return path;
        }
        if (scan_only_online(moved->entry)) return path;
        VL_TRY_ASSIGN(bool kept, keeps_own_item(moved->entry, *idx));
        if (kept) {
            VL_TRY_ASSIGN(paths::AbsPathBuf v, validated(path));
            if (auto r = fs::path::get_or_create_folder(fsx_, v.as_abs_path()); !r.ok())
                log::error(kScanTarget, "FS scan failed to create folder", {{"error", r.error().log_text()}, {"entry_path", path.string()}});
            return path;
        }
        VL_TRY(relocate(path, moved->entry, folder_id, name));
        children.erase(moved->entry.name);
        missing_.erase(moved->entry.id);
        return path;
    }

    Result<void, Error> file_rule(const stdfs::path& path, const std::string& name, std::optional<std::int64_t> folder_id,
                                  ScanChildren& children, const ScanIdentity& id) {
        auto it = children.find(name);
        if (it != children.end()) {
            const ScanChild c = std::move(it->second);
            children.erase(it);
            if (scan_only_online(c)) {
                stdfs::path np = rename_conflicting_path(path);
                if (auto r = fs::path::create_entry_from_file(fsx_, np); !r.ok())
                    failed("FS scan failed to create file", r.error(), "new_path", np);
                return {};
            }
            // A file rewritten in place with its old time put back keeps
            // inode and mtime: its size, known without a read, tells it.
            if (c.kind != db::EntryKind::Folder && c.inode && c.mtime && static_cast<std::uint64_t>(*c.inode) == id.inode &&
                *c.mtime == id.mtime && c.size == id.size) {
                log::debug(kScanTarget, "FS scan skipping same content file", {{"entry_path", path.string()}});
                placed_.insert(c.id);
                return {};
            }
            VL_TRY_ASSIGN(MaybeEntry full, full_entry(c.id));
            // The entry of this name at the folder's listing may have followed
            // its own file to another name since: this file is another one.
            if (!full || placed_.count(full->id) || full->name != name) return file_rule_new(path, name, folder_id, children, id);
            const db::Entry& e = *full;
            if (e.kind == db::EntryKind::Folder) {
                // The folder was replaced by this file while the program was closed.
                VL_TRY_ASSIGN(paths::AbsPathBuf v, validated(path));
                if (auto r = handler::replace_folder_by_file(fsx_, e, v.as_abs_path()); !r.ok())
                    failed("FS scan failed to create file", r.error(), "entry_path", path);
                return {};
            }
            VL_TRY_ASSIGN(MaybeEntry other, scan_by_inode(ctx_, static_cast<std::int64_t>(id.inode)));
            if (other && other->id != e.id && other->kind != db::EntryKind::Folder && !scan_only_online(*other) &&
                !placed_.count(other->id)) {
                auto alike = scan_same_file(ctx_.files(), *other, id, path);
                if (!alike.ok()) return passed_over(std::move(alike).error(), path, other->id);
                bool same = *alike;
                if (same) {
                    VL_TRY_ASSIGN(same, moved_here(*other, id));
                }
                if (same) {
                    placed_.insert(other->id);
                    return relocate(path, *other, folder_id, name);
                }
            }
            placed_.insert(e.id);
            return update_changed_file(path, e);
        }
        return file_rule_new(path, name, folder_id, children, id);
    }

    // A file with no entry of its name in its folder.
    Result<void, Error> file_rule_new(const stdfs::path& path, const std::string& name, std::optional<std::int64_t> folder_id,
                                      ScanChildren& children, const ScanIdentity& id) {
        VL_TRY_ASSIGN(MaybeEntry other, scan_by_inode(ctx_, static_cast<std::int64_t>(id.inode)));
        // No folder holds the inode of a regular file: the folder's row is of
        // one removed while the program was closed, whose inode went to this
        // new file; that row goes with the missing ones.
        if (other && other->kind == db::EntryKind::Folder) {
            log::warn(kScanTarget, "FS scan same inode file but found folder", {{"entry_path", path.string()}});
            other.reset();
        }
        // An entry the walk has given a file already is not this one, whatever
        // its row still records (a content update of it may be under way).
        if (other && placed_.count(other->id)) other.reset();
        if (other && scan_only_online(*other)) return {};
        if (other) {
            auto alike = scan_same_file(ctx_.files(), *other, id, path);
            if (!alike.ok()) return passed_over(std::move(alike).error(), path, other->id);
            bool same = *alike;
            if (same) {
                VL_TRY_ASSIGN(same, moved_here(*other, id));
            }
            if (same) {
                placed_.insert(other->id);
                VL_TRY(relocate(path, *other, folder_id, name));
                children.erase(other->name);
                missing_.erase(other->id);
                return {};
            }
        }
        // The new entry has its file: a second link met later is not it.
        if (auto r = fs::path::create_entry_from_file(fsx_, path); !r.ok())
            failed("FS scan failed to create file", r.error(), "entry_path", path);
        else
            placed_.insert(r->id);
        return {};
    }

    // The file entry found by this file's inode, alike in what a moved file
    // keeps, moved here: its own path no longer holds its file.
    Result<bool, Error> moved_here(const db::Entry& other, const ScanIdentity& id) {
        VL_TRY_ASSIGN(bool kept, keeps_own_item(other, id.inode));
        if (kept)
            log::info(kScanTarget, "FS scan file shares an inode with an entry whose own file is in place, not moving it",
                      {{"id", other.id}, {"name", other.name}});
        return !kept;
    }

    Result<void, Error> update_changed_file(const stdfs::path& path, const db::Entry& e) {
        auto same = fs::util::is_same_content(ctx_.files(), e, path);
        if (!same.ok()) return passed_over(std::move(same).error(), path);
        if (*same) {
            VL_TRY(fs::path::sync_entry_inode(ctx_.files(), ctx_.store, e, path));
            return {};
        }
        if (auto r = fs::path::update_entry_from_file(fsx_, e, path); !r.ok())
            failed("FS scan failed to update file content", r.error(), "entry_path", path);
        return {};
    }

    // A file the system refuses to let the program read is passed over and
    // the walk goes on: its row, and that of an entry it may be (`maybe`),
    // stay as they are until a change of its mode opens it. Any other
    // failure ends the walk.
    Result<void, Error> passed_over(Error e, const stdfs::path& path, std::optional<std::int64_t> maybe = std::nullopt) {
        if (!handler::refused_reading(e)) return err(std::move(e));
        log::warn(kScanTarget, "FS scan skip file it may not read: " + path.string(), {{"error", e.log_text()}});
        unread_.add(path, maybe);
        if (maybe) spared_.insert(*maybe);
        return {};
    }

    void failed(const char* what, const Error& e, const char* key, const stdfs::path& path) {
        log::error(kScanTarget, what, {{"error", e.log_text()}, {key, path.string()}});
        if (handler::held_back_by_resources(e)) held_back_ = true;
        if (handler::refused_reading(e)) unread_.add(path);
    }

    Context& ctx_;
    fs::FsContext& fsx_;
    std::unordered_set<std::int64_t> missing_;
    // File entries the walk has matched to a file on disk: each has one.
    std::unordered_set<std::int64_t> placed_;
    // Entries whose file may be one the walk could not read: never taken for missing.
    std::unordered_set<std::int64_t> spared_;
    // A file or folder was not taken in for want of a resource.
    bool held_back_ = false;
    // A folder was passed over because it may not be read.
    bool refused_ = false;
    bool stopped_ = false;
    // Files and folders not taken in because the system refused reading them.
    handler::RefusedPaths unread_;
    // The top of the trash folder by inode, read when first needed.
    std::optional<std::unordered_map<std::uint64_t, platform::FsDirItem>> trash_items_;
};

}  // namespace

Result<void, Error> scan_library(Context& ctx, fs::FsContext& fsx, bool* held_back, bool* refused,
                                 handler::RefusedPaths* unread) {
    const std::string root(ctx.store.root_path.as_str());
    if (!ctx.files().stat(root).ok()) return err(Error::with_text(ErrorKind::FileError, "Library path is not exist"));
    log::info(kScanTarget, "Start scanning FS", {{"path", root}});
    Scanner scanner(ctx, fsx);
    const auto note = [&] {
        if (held_back && scanner.held_back()) *held_back = true;
        if (refused && scanner.refused()) *refused = true;
        if (unread) *unread = scanner.take_unread();
    };
    if (auto w = scanner.walk(ctx.store.root_path); !w.ok()) {
        note();
        return w;
    }
    if (scanner.stopped()) {
        note();
        VL_TRY(ctx.database().commit());
        log::info(kScanTarget, "FS scan stopped by the library's stop, the next start's scan goes on", {{"path", root}});
        return {};
    }
    scanner.resolve_missing();
    note();
    VL_TRY(ctx.database().commit());
    log::info(kScanTarget, "Finish scanning FS", {{"path", root}});
    return {};
}

Result<void, Error> scan_folder(Context& ctx, fs::FsContext& fsx, std::int64_t folder_id, handler::RefusedPaths* unread) {
    auto cached = ctx.cache().get(folder_id);
    if (!cached || cached->entry.kind != db::EntryKind::Folder || scan_only_online(cached->entry) ||
        ctx.cache().is_in_trash(folder_id))
        return {};
    auto path = db::fe::fe_impl::folder_path(ctx.store, folder_id);
    if (!path.ok() || !ctx.files().stat(path->to_path_buf()).ok()) return {};
    log::info(kScanTarget, "Start scanning FS folder", {{"path", std::string(path->as_str())}});
    Scanner scanner(ctx, fsx);
    auto w = scanner.walk(*path);
    if (unread) *unread = scanner.take_unread();
    VL_TRY(w);
    if (!scanner.stopped()) scanner.resolve_missing();
    return ctx.database().commit();
}

Result<bool, Error> settle_refused_file(Context& ctx, fs::FsContext& fsx, const stdfs::path& path,
                                        std::optional<std::int64_t> spared, handler::RefusedPaths* unread) {
    Scanner scanner(ctx, fsx);
    auto r = scanner.settle_refused(path, spared);
    if (unread) *unread = scanner.take_unread();
    if (!r.ok() || !*r) return r;
    log::info(kScanTarget, "FS scan settled a file it could not read before", {{"path", path.string()}});
    VL_TRY(ctx.database().commit());
    return true;
}

}  // namespace vellora::core::syncer::scan
