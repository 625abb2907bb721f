// The store operations: one function per kind of change of an entry or folder.
// Each builds exactly one SqlOp, runs it through the database, and accepts only
// its own reply kind (any other gives Error::InvalidTransactionReply). They
// keep no state and leave the folder cache to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vellora_core/db/fe/sql_op.h"

namespace vellora::core::db::fe::fe_inner {

template <class T>
using R = Result<T, Error>;
using MaybeEntry = std::optional<Entry>;
using MaybeFolder = std::optional<Folder>;

R<Entry> create_entry(Database& db, Entry entry);
R<MaybeEntry> update_entry(Database& db, std::int64_t id, EntryChanges changes);
R<MaybeEntry> move_entry(Database& db, std::int64_t id, std::int64_t to_parent_id, std::optional<std::string> to_name,
                         std::optional<std::int64_t> ranking, DateTime updated_at);
R<MaybeEntry> update_entry_name(Database& db, std::int64_t id, std::string name, DateTime updated_at);
R<MaybeEntry> update_entry_description(Database& db, std::int64_t id, std::optional<std::string> description, DateTime updated_at);
R<MaybeEntry> update_entry_link(Database& db, std::int64_t id, std::optional<std::string> link, DateTime updated_at);
R<MaybeEntry> update_entry_rating(Database& db, std::int64_t id, std::optional<std::int32_t> rating, DateTime updated_at);
R<MaybeEntry> update_entry_tags(Database& db, std::int64_t id, std::optional<std::string> tags, DateTime updated_at);
// With `content_hash`, only while the stored entry still has that content
// (otherwise the row comes back as it is, unchanged).
R<MaybeEntry> add_entry_metadata(Database& db, std::int64_t id, Metadata metadata,
                                 std::optional<std::string> content_hash = std::nullopt);
R<MaybeEntry> update_entry_metadata(Database& db, std::int64_t id, std::string content_type, Metadata metadata);
R<MaybeEntry> update_entry_content(Database& db, std::int64_t id, std::int64_t size, std::string content_type,
                                   std::string content_hash, Metadata metadata, DateTime updated_at, EntryFlags status,
                                   std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime);
R<MaybeEntry> move_entry_to_trash(Database& db, std::int64_t id, std::int64_t to_parent_id, std::optional<std::string> to_name,
                                  std::optional<std::string> source_path, DateTime updated_at);
R<MaybeEntry> restore_trash_entry(Database& db, std::int64_t id, std::int64_t to_parent_id, DateTime updated_at);
R<MaybeEntry> inc_entry_revision(Database& db, std::int64_t id);
// With `content_hash`, only while the stored entry still has that content
// (otherwise the row comes back as it is, unchanged).
R<MaybeEntry> update_entry_inode(Database& db, std::int64_t id, std::optional<std::int64_t> inode,
                                 std::optional<std::int64_t> mtime, std::optional<std::string> content_hash = std::nullopt);
R<MaybeEntry> add_entry_status(Database& db, std::int64_t id, EntryFlags status,
                               std::optional<std::string> content_hash = std::nullopt);
R<MaybeEntry> subtract_entry_status(Database& db, std::int64_t id, EntryFlags status);
R<MaybeEntry> update_entry_sync_normal(Database& db, std::int64_t id);
R<MaybeEntry> update_entry_only_online(Database& db, std::int64_t id);
R<MaybeEntry> update_entry_only_local(Database& db, std::int64_t id);
R<MaybeEntry> update_media_metadata(Database& db, std::int64_t id, media::MediaMetadata media);
R<MaybeFolder> update_folder_ranking(Database& db, std::int64_t id, std::int64_t ranking);
R<MaybeFolder> update_folder_layout(Database& db, std::int64_t id, std::optional<std::string> layout);
R<MaybeFolder> update_folder_sort_by(Database& db, std::int64_t id, SortBy sort_by);
R<MaybeFolder> update_folder_sort_order(Database& db, std::int64_t id, SortOrder sort_order);
R<MaybeFolder> update_folder_counters(Database& db, std::int64_t id);
R<Folder> create_folder(Database& db, Folder folder);
R<MaybeFolder> update_folder(Database& db, std::int64_t id, FolderChanges changes);
R<std::pair<Entry, Folder>> create_folder_entry(Database& db, Folder folder, Entry entry);
R<std::int64_t> delete_folder(Database& db, std::int64_t id);

}  // namespace vellora::core::db::fe::fe_inner

namespace vellora::core::db::fe {
// The entries of `ids` in batches of at most 999 ids, read on the thread's
// attached connection or a pooled one (not through the writer).
Result<std::vector<Entry>, Error> fetch_entries_in_batches(Database& db, const std::vector<std::int64_t>& ids);
}  // namespace vellora::core::db::fe
