/*
 * Turns an entry pulled from the cloud into a local row and, for a folder that may live on disk, a
 * directory. The id and the parent's sync mode are checked first, then the name is settled, then
 * the path is judged, as each step works on what the one before left in the entry. The directory
 * is made before the row so that its inode and time are stored with it. A file gets its row here
 * but no bytes.
 */
#include "vellora_core/syncer/apply/operation/create_entry.h"

#include "base/log.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/util/pinyin.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote::operation::create_entry {

namespace {
constexpr std::string_view kCreateModule = "create_entry";
}

OpResult<MaybeEntry> apply(LocalSide& ctx, RemoteEntry remote) {
    const std::string target = target_of(kCreateModule);
    Entry entry = entry_from_remote(std::move(remote));
    if (is_reserved(entry.id)) {
        log::warn(target, "RE create reserved entry", {{"id", entry.id}});
        return MaybeEntry();
    }
    // The cache holds folders, so a parent id that belongs to a file fails here just as an unknown
    // one does.
    auto parent = ctx.cache().get(entry.parent_id);
    if (!parent) return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(entry.parent_id)));
    // The inherited mode later keeps the folder branch from making a directory below a parent that
    // has none on disk.
    if (parent->entry.is_hidden == db::SyncMode::OnlyOnline) entry.is_hidden = db::SyncMode::OnlyOnline;
    if (parent->entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE create entry in only-local folder", {{"id", entry.id}, {"parent_id", entry.parent_id}});
        return MaybeEntry();
    }
    VL_TRY_ASSIGN(MaybeEntry local, fetch_entry(ctx, entry.id));
    if (local) {
        // Pulling the same create twice is harmless: the local row comes back unwritten. The same
        // id with another parent, name or hash is an error.
        if (local->parent_id == entry.parent_id && local->name == entry.name && local->content_hash == entry.content_hash) {
            log::warn(target, "RE create same entry as local again", {{"id", entry.id}});
            return local;
        }
        return err(Error::with_text(ErrorKind::EntryAlreadyExists, "ID: " + std::to_string(entry.id)));
    }
    VL_TRY_ASSIGN(std::string settled, settle_name(ctx, kCreateModule, "RE create entry but find already existing one, renaming ...",
                                                   entry.parent_id, entry.name, entry.id));
    // Pulled entry 20007 "b.png" meeting local 20002 "b.png" settles on "b-(1).png", since the
    // smaller id keeps the name. Compare before the move below empties the settled name.
    const bool yielded = settled != entry.name;
    if (yielded) {
        // A local change of the pulled row: one revision on, as a rename here makes it.
        entry.name_pinyin = util::pinyin::maybe_to_pinyin(settled);
        entry.name = std::move(settled);
        entry.revision += 1;
    }
    VL_TRY_ASSIGN(const std::filesystem::path path, child_path(ctx, entry.parent_id, entry.name));
    log::info(target, "RE creating entry", {{"id", entry.id}, {"path", path.string()}});
    // A name the disk cannot take is no error: the row is still stored, as cloud-only.
    if (!is_valid_target(ctx, entry.name, path, entry.parent_id)) {
        log::info(target, "RE create online entry with invalid path", {{"id", entry.id}, {"path", path.string()}});
        entry.is_hidden = db::SyncMode::OnlyOnline;
    } else if (entry.kind == db::EntryKind::Folder && entry.is_hidden != db::SyncMode::OnlyOnline) {
        log::info(target, "RE creating FS folder", {{"id", entry.id}, {"path", path.string()}});
        VL_TRY_ASSIGN(const platform::FsStat st, make_folder_at(ctx, kCreateModule, path));
        entry.inode = static_cast<std::int64_t>(st.inode);
        entry.mtime = util::time::to_millis(st.modified);
    }
    VL_TRY_ASSIGN(Entry created, db::fe::fe_impl::create_entry(ctx.store, std::move(entry)));
    // Sent after the row is stored, so a failed write announces no new name.
    if (yielded) VL_TRY(send_settled_name(ctx, created));
    return MaybeEntry(std::move(created));
}

}  // namespace vellora::core::syncer::remote::operation::create_entry
