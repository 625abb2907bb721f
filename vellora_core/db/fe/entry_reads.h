// Typed reads of entry and folder rows, on a given connection (`*_with_conn`)
// and on the library's database (a pooled connection, or the thread's attached
// one). Listings of children, ranking windows around an anchor, cursor scans
// over the whole table, content-hash look-ups, query listings and counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/model.h"
#include "vellora_core/query/entry_reads.h"
#include "vellora_core/query/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::fe {

using query::ChildKind;

namespace entries {

// The trash lists newest first, other folders by ranking.
Result<std::vector<Entry>, Error> fetch_children_with_conn(sqlite::Connection& c, std::int64_t parent_id, ChildKind kind);
Result<std::vector<std::int64_t>, Error> fetch_child_ids_with_conn(sqlite::Connection& c, std::int64_t parent_id,
                                                                   ChildKind kind);
// Nearest entries with a smaller (larger) ranking, both in ascending ranking.
Result<std::vector<Entry>, Error> fetch_entries_above_with_conn(sqlite::Connection& c, std::int64_t parent_id,
                                                                std::int64_t ranking, std::int64_t limit);
Result<std::vector<Entry>, Error> fetch_entries_below_with_conn(sqlite::Connection& c, std::int64_t parent_id,
                                                                std::int64_t ranking, std::int64_t limit);
Result<std::vector<Entry>, Error> fetch_front_entries_with_conn(sqlite::Connection& c, std::int64_t parent_id,
                                                                std::int64_t limit);
Result<std::vector<Entry>, Error> fetch_entries_after_id_with_conn(sqlite::Connection& c, std::int64_t limit,
                                                                   std::optional<std::int64_t> cursor, bool descending);
Result<std::int64_t, Error> count_all_files_with_conn(sqlite::Connection& c);

}  // namespace entries

// On the database.
Result<std::vector<Entry>, Error> find_children(Database& db, std::int64_t parent_id, ChildKind kind = ChildKind::Any);
Result<std::vector<std::int64_t>, Error> find_children_ids(Database& db, std::int64_t parent_id,
                                                           ChildKind kind = ChildKind::Any);
// Around the anchor entry's ranking; an anchor without a row gives an empty list.
Result<std::vector<Entry>, Error> fetch_entries_above(Database& db, std::int64_t parent_id, std::int64_t anchor_id,
                                                      std::int64_t limit);
Result<std::vector<Entry>, Error> fetch_entries_below(Database& db, std::int64_t parent_id, std::int64_t anchor_id,
                                                      std::int64_t limit);
Result<std::vector<Entry>, Error> fetch_front_entries(Database& db, std::int64_t parent_id, std::int64_t limit);
// The parent's folder with the highest ranking, its file with the lowest.
Result<std::optional<Entry>, Error> last_child_folder(Database& db, std::int64_t parent_id);
Result<std::optional<Entry>, Error> first_child_file(Database& db, std::int64_t parent_id);
// A page of all entries in id order after the cursor.
Result<std::vector<Entry>, Error> scan_entries(Database& db, std::int64_t limit, std::optional<std::int64_t> cursor,
                                               bool descending);
// In the order of `ids`, each once, missing ids skipped; any length.
Result<std::vector<Entry>, Error> load_entries_by_ids(Database& db, const std::vector<std::int64_t>& ids);
// Every entry holding the content.
Result<std::vector<Entry>, Error> load_entries_by_content_hash(Database& db, const std::string& hash);
Result<std::vector<Entry>, Error> find_entries_by_content_hash(Database& db, const std::string& hash);
// (entry id, parent id) rows of the query, and its total.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>, Error> query_entries(Database& db, const query::Query& q);
Result<std::int64_t, Error> count_query_entries(Database& db, const query::Query& q);
Result<std::int64_t, Error> count_all_files(Database& db);
// Every row of the entries table.
Result<std::int64_t, Error> count_all_entries(Database& db);
Result<std::int64_t, Error> count_sub_files(Database& db, std::int64_t parent_id);
Result<std::int64_t, Error> count_sub_folders(Database& db, std::int64_t parent_id);
Result<std::vector<Folder>, Error> load_all_folders(Database& db);

}  // namespace vellora::core::db::fe
