// Statements on the folders table (the attributes of each folder entry) and
// the read of the old entry_counters table by the version 4 upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellora_core/query/builder.h"

namespace vellora::core::query {

// A folders row in bound form; sort_by and sort_order are their stored texts.
struct FolderColumns {
    std::int64_t entry_id = 0;
    std::int32_t revision = 1;
    std::int32_t file_count = 0;
    std::int32_t folder_count = 0;
    std::int64_t ranking = 0;
    std::optional<std::string> layout;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_order;
};

// The partial write: exactly the present attributes are written.
struct FolderUpdate {
    std::optional<std::int32_t> revision;
    std::optional<std::int32_t> file_count;
    std::optional<std::int32_t> folder_count;
    std::optional<std::int64_t> ranking;
    std::optional<std::string> layout;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_order;
};

QResult<Statement> fetch_folder_with_conn(std::int64_t entry_id);
QResult<Statement> load_all_folders();
QResult<Statement> get_next_folder_ranking_with_conn();

QResult<Statement> update_folder_ranking(std::int64_t entry_id, std::int64_t ranking);
// None clears the stored value (binds NULL); the revision still goes up.
QResult<Statement> update_folder_layout(std::int64_t entry_id, const std::optional<std::string>& layout);
QResult<Statement> update_folder_sort_by(std::int64_t entry_id, const std::optional<std::string>& sort_by);
QResult<Statement> update_folder_sort_order(std::int64_t entry_id, const std::optional<std::string>& sort_order);

QResult<Statement> update_folder_counters(std::int64_t entry_id, std::int32_t file_count, std::int32_t folder_count);
// Fails with the no-changes error when the update carries nothing.
QResult<Statement> update_folder(std::int64_t entry_id, const FolderUpdate& u);
// Keeps layout, sort_by and sort_order as stored.
QResult<Statement> replace_folder_row(const FolderColumns& f);
// Absent layout, sort_by and sort_order are left out (schema defaults).
QResult<Statement> create_folder_with_conn(const FolderColumns& f);
QResult<Statement> insert_folder_row_v4(std::int64_t entry_id, std::int32_t revision, std::int32_t file_count,
                                        std::int32_t folder_count, std::int64_t ranking);
QResult<Statement> delete_folder_with_conn(std::int64_t entry_id);
QResult<Statement> select_entry_counters();

}  // namespace vellora::core::query
