// FeStore: the entry and folder store of one open library. It holds the main
// database, the folder cache and the two base folders on disk, makes sure the
// reserved root and trash folders exist, and answers paths and free names.
// Every field is shared, so copies of a store share everything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system.h"

#include "libs/paths/paths.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/fe/cache.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/query/model.h"

namespace vellora::core::db::fe {

// What the store reads of the library configuration: the cache folder path,
// read on every use, so a later change of the setting is seen.
using CachePathSource = std::function<std::filesystem::path()>;

struct FeStore {
    CachePathSource config;
    Database database;
    std::shared_ptr<FeCache> cache;
    paths::AbsPathBuf root_path;
    paths::AbsPathBuf trash_path;
    // What the cache folder is made with.
    std::shared_ptr<platform::FileSystem> files;

    // Creates the reserved root (1) and trash (2) entries and folder rows when
    // missing, then fills the folder cache from the database.
    static Result<FeStore, Error> open(std::shared_ptr<platform::FileSystem> files, CachePathSource config,
                                       Database database, std::filesystem::path root_path,
                                       std::filesystem::path trash_path);
    // The folders row of a reserved folder (id below 10000), with its counts.
    static Result<void, Error> create_reserved_folder(sqlite::Connection& conn, EventList* events,
                                                      std::int64_t reserved_id);
};

namespace fe_impl {

// Relative to the root or the trash folder; "Invalid folder id" for ids <= 0,
// Error::FolderNotExists "ID: <id>" when the folder or an ancestor is not cached.
Result<std::filesystem::path, Error> folder_relative_path(const FeStore& store, std::int64_t id);
// The absolute path: below the trash directory for folders in the trash.
Result<paths::AbsPathBuf, Error> folder_path(const FeStore& store, std::int64_t id);
// The absolute path of an entry: the root for id 1, else its parent folder's
// path joined with its name (checked to be one path component).
Result<paths::AbsPathBuf, Error> entry_path(const FeStore& store, const Entry& entry);
// "<id>.<ext>" (or "<id>") in the cache folder, which is created when missing.
Result<paths::AbsPathBuf, Error> cache_file_path(const FeStore& store, std::int64_t id,
                                                 const std::optional<std::string>& extension);
// The text after a name's last dot (none when the dot ends it), in lower case.
std::optional<std::string> lower_extension(std::string_view name);
// The cache copy of the entry of that id and name: its name's extension in
// lower case, as every writer and reader of the copy names it.
Result<paths::AbsPathBuf, Error> entry_cache_path(const FeStore& store, std::int64_t id, std::string_view name);
// File entries of the folder and of every cached folder below it.
std::int64_t total_file_count(const FeStore& store, std::int64_t id);
// The query's entries, leaving out every entry that lies in the trash at any depth.
Result<query::QueryResult, Error> list_entries_outside_trash(const FeStore& store, const query::Query& q);
// The same entries in the order of the query's sort key (Desc its mirror),
// paged by the query's page number: every entry is read and sorted.
Result<query::QueryResult, Error> list_sorted_entries_outside_trash(const FeStore& store, const query::Query& q);
// Whether an entry whose parent is `parent_id` lies in the trash at any depth.
bool parent_in_trash(const FeStore& store, std::int64_t parent_id);
// Creates the entry; a new folder goes into the cache too.
Result<Entry, Error> create_entry(const FeStore& store, Entry entry);
// Marks the entry (and a folder's subtree) cloud-only, in the cache as well.
Result<std::optional<Entry>, Error> set_entry_only_online(const FeStore& store, std::int64_t id);
// One folder attribute written from the cloud's record, the cache brought to
// the stored folder; none when no folder has the id. No event is queued.
Result<std::optional<Folder>, Error> update_folder_ranking(const FeStore& store, std::int64_t entry_id, std::int64_t ranking);
Result<std::optional<Folder>, Error> update_folder_layout(const FeStore& store, std::int64_t entry_id,
                                                          std::optional<std::string> layout);
// The one write of a move into the trash (or another folder given for it),
// with the folder-cache refresh of a moved folder; none when nothing moved.
Result<std::optional<Entry>, Error> move_entry_to_trash(const FeStore& store, std::int64_t id, std::int64_t to_parent_id,
                                                        std::optional<std::string> to_name,
                                                        std::optional<std::string> source_path, DateTime updated_at);
// The first name free in the folder (letters A to Z compared without case).
Result<std::string, Error> get_available_name(Database& database, std::int64_t parent_id, const std::string& name);

// Clears the thumbnail, palette and metadata bits of a regular file entry so
// the pipeline makes them again (left alone: folders, reserved ids, and mail
// whose thumbnail is done).
Result<void, Error> refresh_thumbs(const FeStore& store, const Entry& entry);
// Direct child folders in the cache.
std::int64_t child_folder_count(const FeStore& store, std::int64_t id);
// The cached folder's own file count; 0 when not cached.
std::int64_t folder_file_count(const FeStore& store, std::int64_t id);

}  // namespace fe_impl
}  // namespace vellora::core::db::fe
