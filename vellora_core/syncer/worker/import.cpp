/*
 * Brings the library's records into line with the directory tree on disk. import_library counts
 * the tree for a total, then hands the root to an Importer, whose folder() and directory() call
 * each other down the tree. At each level the known rows are loaded into maps by name and struck
 * out as the listing matches them; what is left had no item on disk, so folders are made again and
 * other rows are queued for the pipeline. Cloud-only rows are never restored or queued. Progress
 * is kept in one status that is written out along the way and committed at the end.
 */
#include "vellora_core/syncer/worker/import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>

#include "base/log.h"
#include "vellora_core/config/config.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/make_dir.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/read.h"
#include "vellora_core/syncer/worker/handler.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::import {

namespace {

constexpr std::string_view kImportTarget = "vellora_core::syncer::fs::import";
// The status is written after items 100, 200 and so on, and not for each item.
constexpr std::uint64_t kImportProgressStep = 100;
namespace stdfs = std::filesystem;

bool import_only_online(const db::Entry& e) { return e.is_hidden == db::SyncMode::OnlyOnline; }

// Every item the import may visit: the root, and each entry below it that
// the patterns do not match (links are counted, never followed).
Result<std::uint64_t, Error> import_count(LocalSide& ctx) {
    // Starts at 1 for the root, which no listing names. A root with two files and a folder that
    // holds one file gives 1 + 3 + 1 = 5.
    std::uint64_t n = 1;
    std::vector<stdfs::path> stack{ctx.store.root_path.to_path_buf()};
    while (!stack.empty()) {
        stdfs::path dir = std::move(stack.back());
        stack.pop_back();
        auto items = ctx.files().list_dir(dir);
        // A refused folder below the root adds nothing beyond itself, which its parent's listing
        // has counted. A refused root, or a failure of another kind, ends the import before it
        // touches a row.
        if (!items.ok() && dir != ctx.store.root_path.to_path_buf() && fs::util::is_refused(items.error())) continue;
        if (!items.ok())
            return err(Error::with_text(ErrorKind::Io, "Walk dir " + dir.string() + ": " + items.error().message()));
        for (const auto& item : *items) {
            stdfs::path child = dir / item.name;
            if (!ctx.ignores.matches_globs(child.native())) ++n;
            // Must come after the pattern test, since the move empties `child`. A matched
            // directory is walked too; its items are tested by their own paths.
            if (item.meta && item.meta->is_dir()) stack.push_back(std::move(child));
        }
    }
    return n;
}

class Importer {
public:
    Importer(Context& ctx, fs::FsContext& fsx, db::ImportStatus status) : ctx_(ctx), fsx_(fsx), status_(std::move(status)) {}

    Result<void, Error> write() { return ctx_.config.set_import_status(ctx_.database(), status_); }

    // An error returned from here passes up through every outer folder and ends the import, while
    // trouble with a single entry is mostly logged and passed over.
    Result<void, Error> folder(const stdfs::path& path, std::int64_t folder_id) {
        std::map<std::string, db::Entry> folders, children;
        for (auto& f : ctx_.cache().child_folders(folder_id)) folders[f.entry.name] = std::move(f.entry);
        VL_TRY_ASSIGN(auto list, ctx_.database().with_connection<std::vector<db::Entry>>([&](db::sqlite::Connection& c) {
            return db::fe::entries::find_children_with_conn(c, folder_id);
        }));
        for (auto& e : list) children[e.name] = std::move(e);  // a later one of the same name wins
        auto items = fs::read_dir_sorted(ctx_.files(), path, ctx_.ignores);
        // A folder the program may not list keeps its rows; the others come in.
        if (!items.ok() && folder_id != db::ROOT_ID && fs::util::is_refused(items.error())) {
            log::warn(kImportTarget, "FS import skip folder it may not read: " + path.string(),
                      {{"error", items.error().message()}});
            // Returning before the steps at the end is what keeps the rows as they are: none of
            // them is taken for missing.
            return {};
        }
        if (!items.ok()) return err(Error::from_io(items.error()));
        for (const auto& item : *items) {
            // The library is stopping: the folder's rest, and the rows its
            // listing did not reach, wait for the next start's scan.
            if (stopped_ || (ctx_.syncer && ctx_.syncer->stopping())) {
                // Stays set, so each outer folder returns at its next item. It is reported as
                // success here; import_library asks stopped() to tell the two apart.
                stopped_ = true;
                return {};
            }
            const stdfs::path item_path = path / item.name;
            auto resolved = fs::path::resolve_conflict(ctx_.files(), item_path);
            if (!resolved.ok()) {
                log::warn(kImportTarget, "FS import skip invalid path: " + item_path.string(), {{"error", resolved.error().log_text()}});
                continue;
            }
            // From here on the resolved path and its name are used, so that rows are looked up
            // under the name the item ends up with.
            const stdfs::path rp = resolved->to_path_buf();
            const std::string name = fs::path::file_name_lossy(rp);
            // An operation of the program is putting this item in place and
            // writes its row itself: not listed here, nor taken for missing.
            if (ctx_.ignores.is_locked_down(rp.native())) {
                log::debug(kImportTarget, "FS import skip path in use: " + rp.string());
                folders.erase(name);
                children.erase(name);
            } else if (auto st = ctx_.files().lstat(rp); !st.ok()) {
                return err(Error::from_io(st.error()));
            } else if (st->is_dir()) {
                VL_TRY(directory(rp, name, folders));
            } else if (st->is_regular()) {
                VL_TRY(file(rp, name, children));
            }
            // Under lstat a link is neither a directory nor a regular file, so it gets no entry
            // but is counted, as import_count did.
            ++status_.fs.done;
            if (status_.fs.done % kImportProgressStep == 0) VL_TRY(write());
        }
        // Reached only when the listing was gone through to its end; after a partial one, rows not
        // yet compared would look missing.
        restore_missing_folders(folders);
        enqueue_unmatched(children);
        return {};
    }

    db::ImportStatus& status() { return status_; }
    bool stopped() const { return stopped_; }

private:
    Result<void, Error> directory(const stdfs::path& rp, const std::string& name, std::map<std::string, db::Entry>& folders) {
        auto v = paths::AbsPathBuf::try_from_path_buf(rp);
        if (!v.ok()) return err(Error::wrap(ErrorKind::Path, v.error().message(), v.error().debug()));
        std::optional<std::int64_t> id;
        if (auto it = folders.find(name); it != folders.end()) {
            id = it->second.id;
            if (!import_only_online(it->second)) {
                if (auto r = fs::path::sync_entry_inode(ctx_.files(), ctx_.store, it->second, rp); !r.ok())
                    log::warn(kImportTarget, "FS failed to update folder inode", {{"error", r.error().log_text()}, {"entry_path", rp.string()}});
            }
            // Struck out before the descent, so that restore_missing_folders sees only folders
            // without a directory. The iterator is not valid after this.
            folders.erase(it);
        } else {
            auto made = fs::path::get_or_create_folder(fsx_, v->as_abs_path());
            if (made.ok()) {
                id = made->id;
            } else {
                log::warn(kImportTarget, "FS failed to create folder", {{"error", made.error().log_text()}, {"entry_path", rp.string()}});
            }
        }
        // Making the entry failed, but one may be known under this path all the same; with its id
        // the items below can still be matched.
        if (!id) {
            VL_TRY_ASSIGN(auto cached, fs::path::folder_by_path(ctx_.store, v->as_abs_path()));
            if (!cached) return {};  // nothing to match its items with
            id = cached->entry.id;
        }
        return folder(rp, *id);
    }

    // Cheapest test first: no row means a new entry, the same inode and time mean unchanged, and
    // only then is the content compared. Differing content keeps both: the row keeps its name, and
    // the file on disk moves to a free one and gets its own entry.
    Result<void, Error> file(const stdfs::path& rp, const std::string& name, std::map<std::string, db::Entry>& children) {
        auto it = children.find(name);
        if (it == children.end()) {
            auto r = fs::path::create_entry_from_file(fsx_, rp);
            if (!r.ok()) {
                log::error(kImportTarget, "Failed to create file", {{"error", r.error().log_text()}, {"entry_path", rp.string()}});
            } else {
                enqueue(r->id);
            }
            return {};
        }
        // Taken out of the map by move first, because erasing destroys the node that holds it.
        db::Entry e = std::move(it->second);
        children.erase(it);
        if (import_only_online(e)) return {};
        // Both facts must agree to skip the comparison. With inode 81 and time 5000 stored, a file
        // at 81 and 5000 is done here, while one at 81 and 5001 goes on to the content check.
        if (e.kind == db::EntryKind::File && e.inode && e.mtime) {
            auto st = ctx_.files().stat(rp);
            if (!st.ok()) return err(Error::from_io(st.error()));
            VL_TRY_ASSIGN(std::int64_t mtime, core::util::time::file_mtime_millis(rp));
            if (static_cast<std::int64_t>(st->inode) == *e.inode && mtime == *e.mtime) return {};
        }
        VL_TRY_ASSIGN(bool same, fs::util::is_same_content(ctx_.files(), e, rp));
        if (same) {
            // Only the file's identity changed, so the row is kept and synced to it; nothing is
            // queued.
            if (auto r = fs::path::sync_entry_inode(ctx_.files(), ctx_.store, e, rp); !r.ok())
                log::warn(kImportTarget, "FS failed to update file inode", {{"error", r.error().log_text()}, {"entry_path", rp.string()}});
            return {};
        }
        // A forecast for the log line. move_aside picks the name itself, and the one it took
        // replaces this below.
        stdfs::path new_path = fs::path::available_path(ctx_.files(), rp);
        log::info(kImportTarget, "FS import with same file, renaming ...", {{"entry_path", rp.string()}, {"new_path", new_path.string()}});
        auto moved = handler::move_aside(ctx_.files(), rp, &ctx_.ignores);  // the import's own change
        if (!moved.ok()) {
            log::warn(kImportTarget, "FS failed to rename file",
                      {{"error", moved.error().log_text()}, {"entry_path", rp.string()}, {"new_path", new_path.string()}});
        } else {
            new_path = *moved;
        }
        auto r = fs::path::create_entry_from_file(fsx_, new_path);
        if (!r.ok()) {
            log::warn(kImportTarget, "FS failed to create file", {{"error", r.error().log_text()}, {"new_path", new_path.string()}});
        } else {
            enqueue(r->id);
        }
        return {};
    }

    // Works through the rows one by one as far as it can: a folder that cannot be placed or made
    // is passed over and does not end the import.
    void restore_missing_folders(const std::map<std::string, db::Entry>& folders) {
        for (const auto& [name, e] : folders) {
            if (import_only_online(e)) continue;
            // The stored name is one path component, and the path stays under the root.
            auto p = db::fe::fe_impl::folder_path(ctx_.store, e.id);
            if (!p.ok() || !p->as_abs_path().strip_prefix(ctx_.store.root_path.as_str()).ok()) continue;
            if (!fs::util::ensure_dir_abs(ctx_.files(), p->as_abs_path()).ok()) continue;
            // The directory has to exist by now, as the row takes over the inode of the one on
            // disk.
            if (auto r = fs::path::sync_entry_inode(ctx_.files(), ctx_.store, e, p->as_abs_path()); !r.ok())
                log::warn(kImportTarget, "FS failed to update folder inode", {{"error", r.error().log_text()}, {"path", p->to_path_buf().string()}});
        }
    }

    // The import runs with the database's change events off, so the entries
    // it makes reach the pipeline this way; it processes them once started.
    void enqueue(std::int64_t id) {
        if (ctx_.entry_state) ctx_.entry_state->enqueue(id);
    }

    // No row is deleted for lack of a file; its id is queued and the pipeline deals with it.
    void enqueue_unmatched(const std::map<std::string, db::Entry>& children) {
        if (!ctx_.entry_state) return;
        for (const auto& [name, e] : children) {
            if (!import_only_online(e)) ctx_.entry_state->enqueue(e.id);
        }
    }

    Context& ctx_;
    fs::FsContext& fsx_;
    // The importer's own copy, changed as items are done; nobody else sees a change until write()
    // stores it.
    db::ImportStatus status_;
    bool stopped_ = false;
};

}  // namespace

Result<void, Error> import_library(Context& ctx, fs::FsContext& fsx) {
    const stdfs::path root = ctx.store.root_path.to_path_buf();
    // Checked before anything is written, so a library folder that is absent, such as on an
    // unmounted disk, does not make every row look missing.
    if (!ctx.files().stat(root).ok()) return err(Error::with_text(ErrorKind::FileError, "Library path is not exist"));
    log::info(kImportTarget, "Start importing FS", {{"path", root.string()}});
    VL_TRY_ASSIGN(std::uint64_t total, import_count(ctx));
    db::ImportStatus status;
    // The status is stored as a whole, so the remote half is carried over to keep it from being
    // reset.
    status.remote = ctx.config.import_status().remote;
    status.fs.total = total;
    Importer importer(ctx, fsx, status);
    VL_TRY(importer.write());
    std::int64_t root_id = db::ROOT_ID;
    VL_TRY_ASSIGN(auto cached, fs::path::folder_by_path(ctx.store, ctx.store.root_path.as_abs_path()));
    if (cached) root_id = cached->entry.id;
    VL_TRY(importer.folder(root, root_id));
    // What was done so far is stored and committed, then an error is returned so that the caller
    // does not take the import for a finished one.
    if (importer.stopped()) {
        VL_TRY(importer.write());
        VL_TRY(ctx.database().commit());
        log::info(kImportTarget, "FS import stopped by the library's stop", {{"path", root.string()}});
        return err(Error::user("The import stopped with the library"));
    }
    // The running count leaves out the root and items that were skipped: in a tree counted as 5 it
    // reaches 4 at most. Setting it to the total makes a finished import read as complete.
    importer.status().fs.done = total;
    VL_TRY(importer.write());
    VL_TRY(ctx.database().commit());
    log::info(kImportTarget, "Finish importing FS", {{"path", root.string()}});
    return {};
}

}  // namespace vellora::core::syncer::import
