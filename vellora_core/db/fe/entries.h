// The SQL of entries and folders: lookups, creation and deletion, field
// updates, moves, sync-mode switches and folder attribute writes. Every
// function runs on the connection it is given (the writer's, inside its open
// transaction, or a thread's attached one); writes append their change events
// to `events` when it is present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/media/metadata.h"
#include "vellora_core/query/entry_writes.h"
#include "vellora_core/query/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::fe {

// New column values of one entries row; absent fields are left alone.
using EntryChanges = query::EntryPatch;

// New column values of one folders row; for the nullable columns the inner
// optional tells a value from NULL.
struct FolderChanges {
    std::optional<std::int32_t> revision;
    std::optional<std::int32_t> file_count;
    std::optional<std::int32_t> folder_count;
    std::optional<std::int64_t> ranking;
    std::optional<std::optional<std::string>> layout;
    std::optional<std::optional<SortBy>> sort_by;
    std::optional<std::optional<SortOrder>> sort_order;
};

namespace entries {

using Conn = sqlite::Connection;
template <class T>
using R = Result<T, Error>;
using MaybeEntry = std::optional<Entry>;
using MaybeFolder = std::optional<Folder>;

// Lookups.
R<MaybeEntry> fetch_entry_with_conn(Conn& c, std::int64_t id);
R<MaybeFolder> fetch_folder_with_conn(Conn& c, std::int64_t id);
R<MaybeEntry> fetch_entry_by_name_with_conn(Conn& c, std::int64_t parent_id, const std::string& name);
R<MaybeEntry> fetch_entry_by_lowercase_name_with_conn(Conn& c, std::int64_t parent_id, const std::string& name);
R<MaybeEntry> fetch_entry_by_inode_with_conn(Conn& c, std::int64_t inode);
R<std::vector<Entry>> find_children_with_conn(Conn& c, std::int64_t id);
// A child as the library scan compares it with the disk; the rest of the row
// is read only for the children that changed.
struct ScanChild {
    std::int64_t id = 0;
    std::string name;
    EntryKind kind = EntryKind::File;
    SyncMode is_hidden = SyncMode::Normal;
    std::optional<std::int64_t> inode;
    std::optional<std::int64_t> mtime;
    std::int64_t size = 0;
};
R<std::vector<ScanChild>> find_scan_children_with_conn(Conn& c, std::int64_t id);
// Ids of every folder below `parent`, each after all folders below it. A cycle
// in the parent links ends the walk with an error.
R<void> load_all_child_folders_with_conn(Conn& c, std::int64_t parent, std::vector<std::int64_t>& out);
R<std::vector<Entry>> fetch_entries_by_ids_with_conn(Conn& c, const std::vector<std::int64_t>& ids);
R<std::vector<Folder>> load_all_folders_with_conn(Conn& c);
R<std::int64_t> count_files_with_conn(Conn& c, std::int64_t parent_id);
R<std::int64_t> count_folders_with_conn(Conn& c, std::int64_t parent_id);
// (entry id, parent id) rows of a listing query.
R<std::vector<std::pair<std::int64_t, std::int64_t>>> fetch_query_ids_with_conn(Conn& c, const query::Query& q);
// Counts the query's entries; for All the whole trash subtree is left out.
R<std::int64_t> count_entries_with_conn(Conn& c, const query::Query& q);

// Creation and deletion.
R<Entry> create_entry_with_conn(Conn& c, Entry entry, EventList* ev);
R<Folder> create_folder_with_conn(Conn& c, Folder folder, EventList* ev);
R<Folder> upsert_folder_with_conn(Conn& c, const Folder& folder, EventList* ev);
R<std::pair<Entry, Folder>> create_folder_entry(Conn& c, const Folder& folder, Entry entry, EventList* ev);
// CreateEntry: the entry, and for a folder its folders row when missing.
R<Entry> create_entry_op(Conn& c, Entry entry, EventList* ev);
// The same two on the record itself, which becomes the stored entry (left
// unspecified on failure): no copy or move of it on the way.
R<void> create_entry_in_place(Conn& c, Entry& entry, EventList* ev);
R<void> create_entry_op_in_place(Conn& c, Entry& entry, EventList* ev);
R<MaybeEntry> set_entry_deleted_with_conn(Conn& c, std::int64_t id, std::optional<std::int64_t> only_in, EventList* ev);
R<MaybeEntry> delete_entry_by_id_with_conn(Conn& c, std::int64_t id, EventList* ev);
R<MaybeEntry> delete_entry_with_conn(Conn& c, Entry entry, EventList* ev);
R<std::int64_t> delete_folder_with_conn(Conn& c, std::int64_t id, EventList* ev);
R<std::int64_t> delete_folder(Conn& c, std::int64_t id, EventList* ev);
R<Entry> push_entry_updated(Conn& c, const Entry& old, EventList* ev);
R<Folder> push_folder_updated(Conn& c, const Folder& old, EventList* ev);

// Field updates.
R<MaybeEntry> update_entry(Conn& c, std::int64_t id, EntryChanges changes, EventList* ev);
R<MaybeEntry> update_entry_name(Conn& c, std::int64_t id, const std::string& name, DateTime updated_at, EventList* ev);
R<MaybeEntry> update_entry_description(Conn& c, std::int64_t id, const std::optional<std::string>& v, DateTime updated_at, EventList* ev);
R<MaybeEntry> update_entry_link(Conn& c, std::int64_t id, const std::optional<std::string>& v, DateTime updated_at, EventList* ev);
R<MaybeEntry> update_entry_rating(Conn& c, std::int64_t id, std::optional<std::int32_t> v, DateTime updated_at, EventList* ev);
R<MaybeEntry> update_entry_tags(Conn& c, std::int64_t id, const std::optional<std::string>& v, DateTime updated_at, EventList* ev);
// With `content_hash`, an entry whose stored content hash differs is left as it is.
R<MaybeEntry> add_entry_metadata(Conn& c, std::int64_t id, const Metadata& metadata, EventList* ev,
                                 const std::optional<std::string>& content_hash = std::nullopt);
R<MaybeEntry> update_entry_metadata(Conn& c, std::int64_t id, const std::string& content_type, const Metadata& metadata, EventList* ev);
R<MaybeEntry> update_entry_content(Conn& c, std::int64_t id, std::int64_t size, const std::string& content_type,
                                   const std::string& content_hash, const Metadata& metadata, DateTime updated_at,
                                   EntryFlags status, std::optional<std::int64_t> inode,
                                   std::optional<std::int64_t> mtime, EventList* ev);
R<MaybeEntry> inc_entry_revision(Conn& c, std::int64_t id, EventList* ev);
// With `content_hash`, an entry whose stored content hash differs is left as it is.
R<MaybeEntry> update_entry_inode(Conn& c, std::int64_t id, std::optional<std::int64_t> inode,
                                 std::optional<std::int64_t> mtime, EventList* ev,
                                 const std::optional<std::string>& content_hash = std::nullopt);
R<MaybeEntry> add_entry_status(Conn& c, std::int64_t id, EntryFlags status, EventList* ev,
                               const std::optional<std::string>& content_hash = std::nullopt);
R<MaybeEntry> subtract_entry_status(Conn& c, std::int64_t id, EntryFlags status, EventList* ev);

// Moves.
R<MaybeEntry> move_entry(Conn& c, std::int64_t id, std::int64_t to_parent_id, const std::optional<std::string>& to_name,
                         std::optional<std::int64_t> ranking, DateTime updated_at, EventList* ev);
R<MaybeEntry> move_entry_to_trash(Conn& c, std::int64_t id, std::int64_t to_parent_id, const std::optional<std::string>& to_name,
                                  const std::optional<std::string>& source_path, DateTime updated_at, EventList* ev);
R<MaybeEntry> restore_trash_entry(Conn& c, std::int64_t id, std::int64_t to_parent_id, DateTime updated_at, EventList* ev);

// Sync modes.
R<MaybeEntry> update_entry_sync_normal(Conn& c, std::int64_t id, EventList* ev);
R<MaybeEntry> update_entry_only_online(Conn& c, std::int64_t id, EventList* ev);
R<MaybeEntry> update_entry_only_local(Conn& c, std::int64_t id, EventList* ev);
R<MaybeEntry> set_entry_sync_normal_with_conn(Conn& c, const Entry& e, EventList* ev);
R<MaybeEntry> set_entry_only_online_with_conn(Conn& c, const Entry& e, EventList* ev);
R<MaybeEntry> set_entry_only_local_with_conn(Conn& c, const Entry& e, EventList* ev);
R<MaybeEntry> update_entry_sync_with_parent(Conn& c, const Entry& e, EventList* ev);

// Media metadata: the media, audios and videos rows, then LOCAL_METADATA.
R<MaybeEntry> update_media_metadata(Conn& c, std::int64_t id, const media::MediaMetadata& media, EventList* ev);

// Folder attributes.
R<MaybeFolder> update_folder_ranking(Conn& c, std::int64_t id, std::int64_t ranking, EventList* ev);
R<MaybeFolder> update_folder_layout(Conn& c, std::int64_t id, const std::optional<std::string>& layout, EventList* ev);
R<MaybeFolder> update_folder_sort_by(Conn& c, std::int64_t id, SortBy sort_by, EventList* ev);
R<MaybeFolder> update_folder_sort_order(Conn& c, std::int64_t id, SortOrder sort_order, EventList* ev);
R<MaybeFolder> update_folder_counters(Conn& c, std::int64_t id, EventList* ev);
R<MaybeFolder> update_folder(Conn& c, std::int64_t id, const FolderChanges& changes, EventList* ev);

// The next ranking before the front row `r`.
std::int64_t ranking_before(std::int64_t r);

}  // namespace entries
}  // namespace vellora::core::db::fe
