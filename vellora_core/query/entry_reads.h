// Statements that read the entries table of main.db: single-entry lookups,
// child listings and counts, ranking windows, cursor scans, and the composed
// listing and count behind the library view. Rows come back in ROW(entries)
// order unless a statement names another select list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellora_core/query/builder.h"
#include "vellora_core/query/model.h"

namespace vellora::core::query {

inline constexpr std::int64_t kKindFolder = 0;
inline constexpr std::int64_t kKindFile = 1;
// Batches of ids per IN list when a long list is read in pieces.
inline constexpr std::size_t kIdBatch = 999;

// ASCII A-Z to a-z, every other byte unchanged (what lower() does in SQLite).
std::string ascii_lower(std::string_view s);

QResult<Statement> fetch_entry_with_conn(std::int64_t id);
QResult<Statement> fetch_entry_by_name_with_conn(std::int64_t parent_id, const std::string& name);
// Binds the name with ASCII letters lowered.
QResult<Statement> fetch_entry_by_lower_name_with_conn(std::int64_t parent_id, std::string_view name);
QResult<Statement> fetch_entry_by_inode(std::int64_t inode);
QResult<Statement> select_entries_by_content_hash(const std::string& hash);
QResult<Statement> load_entries_by_ids_with_conn(const std::vector<std::int64_t>& ids);
// Consecutive pieces of at most `batch` ids, in order.
std::vector<std::vector<std::int64_t>> split_ids(const std::vector<std::int64_t>& ids, std::size_t batch = kIdBatch);

QResult<Statement> find_children_with_conn(std::int64_t folder_id);
// id, name, kind, is_hidden, inode, mtime of each child: what the library scan compares.
QResult<Statement> find_scan_children_with_conn(std::int64_t folder_id);
QResult<Statement> load_all_child_folders_with_conn(std::int64_t folder_id);
QResult<Statement> count_children_of_kind(std::int64_t folder_id, std::int64_t kind);
QResult<Statement> count_entries_of_kind_with_conn();  // files
QResult<Statement> count_all_entries();  // every row, folders and trash included

QResult<Statement> fetch_entries_above_with_conn(std::int64_t folder_id, std::int64_t ranking, std::int64_t limit);
QResult<Statement> fetch_entries_below_with_conn(std::int64_t folder_id, std::int64_t ranking, std::int64_t limit);
QResult<Statement> fetch_front_entries_with_conn(std::int64_t folder_id, std::int64_t limit);
QResult<Statement> fetch_first_child_of_kind(std::int64_t folder_id);  // first file
QResult<Statement> fetch_last_child_of_kind(std::int64_t folder_id);   // last folder

enum class ScanDirection { Ascending, Descending };
QResult<Statement> scan_entries(std::int64_t page_size, std::optional<std::int64_t> cursor, ScanDirection dir);
QResult<Statement> select_tagged_entries_page(std::int64_t cursor, std::int64_t page_size = 500);

// Which children a listing asks for.
enum class ChildKind { Any, Folders, Files };
QResult<Statement> find_children(std::int64_t folder_id, ChildKind kind = ChildKind::Any);
QResult<Statement> find_children_ids(std::int64_t folder_id, ChildKind kind = ChildKind::Any);

// SELECT entries.id, entries.parent_id composed from a Query. The section range
// wins over the segment range.
QResult<Statement> query_entries(const Query& q);
// The same with the created_at range given (for callers that computed it).
QResult<Statement> query_entries(const Query& q, const std::optional<std::pair<UtcDateTime, UtcDateTime>>& range);
// COUNT(*) composed from a Query; `trash_folder_ids` are the folders below the
// trash (the All collection excludes them and the trash itself).
QResult<Statement> count_in_folder_tree(const Query& q, const std::vector<std::int64_t>& trash_folder_ids);

}  // namespace vellora::core::query
