/*
 * Turns each change of an entry or folder into one SqlOp record and hands it to the database
 * through a shared helper, which logs a span, runs the op and unwraps the single reply kind named
 * at the call. Values pass through without checks, so ranges, names and target folders are not
 * tested on the way. The batched read at the end takes another path: it builds no op and queries a
 * connection directly, one batch of ids at a time.
 */
#include "vellora_core/db/fe/fe_inner.h"

#include "base/log.h"
#include "vellora_core/query/entry_reads.h"

namespace vellora::core::db::fe::fe_inner {
namespace {

// One shape for every operation: a span, one record, one accepted reply.
template <class Accepted>
auto call(Database& db, const char* name, SqlOp op) {
    // The span is a named local so that it lives until the return and covers the whole run; an
    // unnamed temporary would end before the op starts.
    log::Span span(name);
    // Accepted can't be deduced from the arguments, so every caller names it, and it also decides
    // the value type that the caller's R must match.
    return run_expect<Accepted>(db, std::move(op));
}

}  // namespace

// Accepts the plain Entry reply, not MaybeEntry, so a caller gets either a row or an error and has
// no empty case to handle.
R<Entry> create_entry(Database& db, Entry entry) {
    return call<reply::Entry>(db, "create_entry", op::CreateEntry{std::move(entry)});
}
// The op lists the changes before the id, the reverse of the parameters here. Ops are filled by
// position, so a new or reordered field in one has to be matched in its wrapper.
R<MaybeEntry> update_entry(Database& db, std::int64_t id, EntryChanges changes) {
    return call<reply::MaybeEntry>(db, "update_entry", op::UpdateEntry{std::move(changes), id});
}
R<MaybeEntry> move_entry(Database& db, std::int64_t id, std::int64_t to_parent_id, std::optional<std::string> to_name,
                         std::optional<std::int64_t> ranking, DateTime updated_at) {
    return call<reply::MaybeEntry>(db, "move_entry", op::MoveEntry{id, to_parent_id, std::move(to_name), ranking, updated_at});
}
R<MaybeEntry> update_entry_name(Database& db, std::int64_t id, std::string name, DateTime t) {
    return call<reply::MaybeEntry>(db, "update_entry_name", op::UpdateEntryName{id, std::move(name), t});
}
R<MaybeEntry> update_entry_description(Database& db, std::int64_t id, std::optional<std::string> v, DateTime t) {
    return call<reply::MaybeEntry>(db, "update_entry_description", op::UpdateEntryDescription{id, std::move(v), t});
}
// An absent link and an empty string stay two different values in the op; neither is turned into
// the other here.
R<MaybeEntry> update_entry_link(Database& db, std::int64_t id, std::optional<std::string> v, DateTime t) {
    return call<reply::MaybeEntry>(db, "update_entry_link", op::UpdateEntryLink{id, std::move(v), t});
}
R<MaybeEntry> update_entry_rating(Database& db, std::int64_t id, std::optional<std::int32_t> v, DateTime t) {
    return call<reply::MaybeEntry>(db, "update_entry_rating", op::UpdateEntryRating{id, v, t});
}
R<MaybeEntry> update_entry_tags(Database& db, std::int64_t id, std::optional<std::string> v, DateTime t) {
    return call<reply::MaybeEntry>(db, "update_entry_tags", op::UpdateEntryTags{id, std::move(v), t});
}
// The hash is a condition, not a value to store. If a caller computed metadata for content "h1"
// and the row now holds "h2", the row comes back unchanged, so a returned entry does not prove
// that the metadata was written.
R<MaybeEntry> add_entry_metadata(Database& db, std::int64_t id, Metadata m, std::optional<std::string> content_hash) {
    return call<reply::MaybeEntry>(db, "add_entry_metadata", op::AddEntryMetadata{id, std::move(m), std::move(content_hash)});
}
R<MaybeEntry> update_entry_metadata(Database& db, std::int64_t id, std::string content_type, Metadata m) {
    return call<reply::MaybeEntry>(db, "update_entry_metadata", op::UpdateEntryMetadata{id, std::move(content_type), std::move(m)});
}
// inode and mtime share one type, as do id and size, so swapping either pair still compiles and
// would put the wrong value in the op.
R<MaybeEntry> update_entry_content(Database& db, std::int64_t id, std::int64_t size, std::string content_type,
                                   std::string content_hash, Metadata m, DateTime t, EntryFlags status,
                                   std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime) {
    return call<reply::MaybeEntry>(db, "update_entry_content",
                                   op::UpdateEntryContent{id, size, std::move(content_type), std::move(content_hash),
                                                          std::move(m), t, status, inode, mtime});
}
// Sends only the database write. The fe_impl function of the same name also refreshes the folder
// cache for a moved folder, which a direct call here leaves out. The two optional strings are the
// new name first, then the source path.
R<MaybeEntry> move_entry_to_trash(Database& db, std::int64_t id, std::int64_t to_parent_id, std::optional<std::string> to_name,
                                  std::optional<std::string> source_path, DateTime t) {
    return call<reply::MaybeEntry>(db, "move_entry_to_trash",
                                   op::MoveEntryToTrash{id, to_parent_id, std::move(to_name), std::move(source_path), t});
}
R<MaybeEntry> restore_trash_entry(Database& db, std::int64_t id, std::int64_t to_parent_id, DateTime t) {
    return call<reply::MaybeEntry>(db, "restore_trash_entry", op::RestoreTrashEntry{id, to_parent_id, t});
}
R<MaybeEntry> inc_entry_revision(Database& db, std::int64_t id) {
    return call<reply::MaybeEntry>(db, "inc_entry_revision", op::IncEntryRevision{id});
}
// As with the metadata write, the hash here only guards the update, and leaving it out makes the
// update unconditional.
R<MaybeEntry> update_entry_inode(Database& db, std::int64_t id, std::optional<std::int64_t> inode,
                                 std::optional<std::int64_t> mtime, std::optional<std::string> content_hash) {
    return call<reply::MaybeEntry>(db, "update_entry_inode",
                                   op::UpdateEntryInode{id, inode, mtime, std::move(content_hash)});
}
R<MaybeEntry> add_entry_status(Database& db, std::int64_t id, EntryFlags status, std::optional<std::string> content_hash) {
    return call<reply::MaybeEntry>(db, "add_entry_status", op::AddEntryStatus{id, status, std::move(content_hash)});
}
R<MaybeEntry> subtract_entry_status(Database& db, std::int64_t id, EntryFlags status) {
    return call<reply::MaybeEntry>(db, "subtract_entry_status", op::SubtractEntryStatus{id, status});
}
R<MaybeEntry> update_entry_sync_normal(Database& db, std::int64_t id) {
    return call<reply::MaybeEntry>(db, "update_entry_sync_normal", op::UpdateEntrySyncNormal{id});
}
// Leaves the cached folders as they were; fe_impl's set_entry_only_online is the call that brings
// the cache along.
R<MaybeEntry> update_entry_only_online(Database& db, std::int64_t id) {
    return call<reply::MaybeEntry>(db, "update_entry_only_online", op::UpdateEntryOnlyOnline{id});
}
R<MaybeEntry> update_entry_only_local(Database& db, std::int64_t id) {
    return call<reply::MaybeEntry>(db, "update_entry_only_local", op::UpdateEntryOnlyLocal{id});
}
R<MaybeEntry> update_media_metadata(Database& db, std::int64_t id, media::MediaMetadata media) {
    return call<reply::MaybeEntry>(db, "update_media_metadata", op::UpdateMediaMetadata{id, std::move(media)});
}
// An empty result means that no folder has the id, which is not an error. The cached folder keeps
// its old ranking until the caller refreshes it.
R<MaybeFolder> update_folder_ranking(Database& db, std::int64_t id, std::int64_t ranking) {
    return call<reply::MaybeFolder>(db, "update_folder_ranking", op::UpdateFolderRanking{id, ranking});
}
R<MaybeFolder> update_folder_layout(Database& db, std::int64_t id, std::optional<std::string> layout) {
    return call<reply::MaybeFolder>(db, "update_folder_layout", op::UpdateFolderLayout{id, std::move(layout)});
}
R<MaybeFolder> update_folder_sort_by(Database& db, std::int64_t id, SortBy v) {
    return call<reply::MaybeFolder>(db, "update_folder_sort_by", op::UpdateFolderSortBy{id, v});
}
R<MaybeFolder> update_folder_sort_order(Database& db, std::int64_t id, SortOrder v) {
    return call<reply::MaybeFolder>(db, "update_folder_sort_order", op::UpdateFolderSortOrder{id, v});
}
// Carries only the id: the caller supplies no counts and reads the new ones from the returned
// folder.
R<MaybeFolder> update_folder_counters(Database& db, std::int64_t id) {
    return call<reply::MaybeFolder>(db, "update_folder_counters", op::UpdateFolderCounters{id});
}
R<Folder> create_folder(Database& db, Folder folder) {
    return call<reply::Folder>(db, "create_folder", op::CreateFolder{std::move(folder)});
}
R<MaybeFolder> update_folder(Database& db, std::int64_t id, FolderChanges changes) {
    return call<reply::MaybeFolder>(db, "update_folder", op::UpdateFolder{std::move(changes), id});
}
// The parameters are folder then entry, but the op and the returned pair both put the entry first.
// One op carries both records, so the caller never has to pair up two separate creates.
R<std::pair<Entry, Folder>> create_folder_entry(Database& db, Folder folder, Entry entry) {
    return call<reply::FolderEntry>(db, "create_folder_entry", op::CreateFolderEntry{std::move(entry), std::move(folder)});
}
// The reply is a number, not the removed row, so a caller that still needs the folder's fields has
// to read them beforehand.
R<std::int64_t> delete_folder(Database& db, std::int64_t id) {
    return call<reply::Count>(db, "delete_folder", op::DeleteFolder{id});
}

}  // namespace vellora::core::db::fe::fe_inner

namespace vellora::core::db::fe {

// With a limit of 999 ids, 2000 ids take at least three reads. Rows are appended batch by batch in
// the order each query returns them, so match them to ids by their id, not by position.
Result<std::vector<Entry>, Error> fetch_entries_in_batches(Database& db, const std::vector<std::int64_t>& ids) {
    std::vector<Entry> out;
    for (const auto& batch : query::split_ids(ids)) {
        // Each batch asks for a connection anew, so this loop itself does not hold one snapshot
        // across batches.
        auto rows = db.with_connection<std::vector<Entry>>(
            [&](sqlite::Connection& c) { return entries::fetch_entries_by_ids_with_conn(c, batch); });
        // One failed batch fails the whole call, and the rows gathered so far are dropped instead
        // of being returned as a partial list.
        if (!rows.ok()) return err(std::move(rows).error());
        for (auto& e : *rows) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace vellora::core::db::fe
