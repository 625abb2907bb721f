/*
 * Runs typed reads in two layers. The functions in `entries` build one statement and map its rows
 * on a connection the caller already holds, so they can take part in that caller's transaction.
 * The outer functions take the database instead and go through `read`, which borrows a connection
 * for the length of one callback. A ranking window needs two reads, the anchor's row and then its
 * neighbours, and `around_anchor` does both on one connection. Nothing is written or kept between
 * calls, and failures come back as a Result from either layer.
 */
#include "vellora_core/db/fe/entry_reads.h"

#include <algorithm>

#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/rows.h"

namespace vellora::core::db::fe {

using Conn = sqlite::Connection;
// Shorthand for the Result with Error that the header spells out. An alias names the same type, so
// the definitions below still match those declarations.
template <class T>
using R = Result<T, Error>;

namespace entries {

R<std::vector<Entry>> fetch_children_with_conn(Conn& c, std::int64_t parent_id, ChildKind kind) {
    return load_rows<Entry>(c, query::find_children(parent_id, kind), row_to_entry);
}

// Reads column 0 of an ids-only statement, so no Entry is built for callers that need just the
// ids.
R<std::vector<std::int64_t>> fetch_child_ids_with_conn(Conn& c, std::int64_t parent_id, ChildKind kind) {
    return load_rows<std::int64_t>(c, query::find_children_ids(parent_id, kind),
                                   [](const sqlite::Statement& r) -> R<std::int64_t> { return r.get_int64(0); });
}

R<std::vector<Entry>> fetch_entries_above_with_conn(Conn& c, std::int64_t parent_id, std::int64_t ranking,
                                                    std::int64_t limit) {
    // The statement gives the nearest first; callers want ascending ranking.
    VL_TRY_ASSIGN(auto rows,
                  load_rows<Entry>(c, query::fetch_entries_above_with_conn(parent_id, ranking, limit), row_to_entry));
    // The limit has to keep the entries closest to the anchor, so the statement counts outwards
    // from it. With 20006, 20005, 20004 in ascending ranking, anchor 20004 and limit 2, it gives
    // 20005, 20006, and the reversal makes that 20006, 20005. An ascending statement with a limit
    // would keep the farthest entries instead.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

R<std::vector<Entry>> fetch_entries_below_with_conn(Conn& c, std::int64_t parent_id, std::int64_t ranking,
                                                    std::int64_t limit) {
    // Going down, nearest first and ascending ranking are the same order, so these rows need no
    // reversal.
    return load_rows<Entry>(c, query::fetch_entries_below_with_conn(parent_id, ranking, limit), row_to_entry);
}

R<std::vector<Entry>> fetch_front_entries_with_conn(Conn& c, std::int64_t parent_id, std::int64_t limit) {
    return load_rows<Entry>(c, query::fetch_front_entries_with_conn(parent_id, limit), row_to_entry);
}

// The cursor itself is left out of the page, and no cursor starts at the end the direction begins
// from. Descending, the page after 20002 holds the smaller ids, beginning with 20001.
R<std::vector<Entry>> fetch_entries_after_id_with_conn(Conn& c, std::int64_t limit, std::optional<std::int64_t> cursor,
                                                       bool descending) {
    return load_rows<Entry>(
        c, query::scan_entries(limit, cursor, descending ? query::ScanDirection::Descending : query::ScanDirection::Ascending),
        row_to_entry);
}

R<std::int64_t> count_all_files_with_conn(Conn& c) { return load_count(c, query::count_entries_of_kind_with_conn()); }

}  // namespace entries

namespace {

// T is named by each caller because it appears only in the return type, where it can't be deduced.
// The callbacks capture their arguments by reference, which holds because the call has finished
// once its result is returned.
template <class T, class F>
R<T> read(Database& db, F f) {
    return db.with_connection<T>(std::move(f));
}

// Windows are asked for by anchor id but selected by ranking, so the anchor's row is read first
// and its current ranking handed to `window`.
template <class Window>
R<std::vector<Entry>> around_anchor(Database& db, std::int64_t anchor_id, Window window) {
    // The return type is spelled out because the body returns both a plain vector and a Result,
    // which deduction would refuse.
    return read<std::vector<Entry>>(db, [&](Conn& c) -> R<std::vector<Entry>> {
        VL_TRY_ASSIGN(std::optional<Entry> anchor, entries::fetch_entry_with_conn(c, anchor_id));
        if (!anchor) return std::vector<Entry>();
        // Only the anchor's ranking goes on. Its parent is not compared with the parent_id the
        // window uses, so the result has a meaning only for an anchor of that same folder.
        return window(c, anchor->ranking);
    });
}

}  // namespace

R<std::vector<Entry>> find_children(Database& db, std::int64_t parent_id, ChildKind kind) {
    return read<std::vector<Entry>>(db, [&](Conn& c) { return entries::fetch_children_with_conn(c, parent_id, kind); });
}

R<std::vector<std::int64_t>> find_children_ids(Database& db, std::int64_t parent_id, ChildKind kind) {
    return read<std::vector<std::int64_t>>(db,
                                           [&](Conn& c) { return entries::fetch_child_ids_with_conn(c, parent_id, kind); });
}

R<std::vector<Entry>> fetch_entries_above(Database& db, std::int64_t parent_id, std::int64_t anchor_id,
                                          std::int64_t limit) {
    return around_anchor(db, anchor_id, [&](Conn& c, std::int64_t ranking) {
        return entries::fetch_entries_above_with_conn(c, parent_id, ranking, limit);
    });
}

R<std::vector<Entry>> fetch_entries_below(Database& db, std::int64_t parent_id, std::int64_t anchor_id,
                                          std::int64_t limit) {
    return around_anchor(db, anchor_id, [&](Conn& c, std::int64_t ranking) {
        return entries::fetch_entries_below_with_conn(c, parent_id, ranking, limit);
    });
}

R<std::vector<Entry>> fetch_front_entries(Database& db, std::int64_t parent_id, std::int64_t limit) {
    return read<std::vector<Entry>>(db, [&](Conn& c) { return entries::fetch_front_entries_with_conn(c, parent_id, limit); });
}

// The statement takes just the parent, as the kind is settled inside it. A parent without
// subfolders gives an empty optional, not an error.
R<std::optional<Entry>> last_child_folder(Database& db, std::int64_t parent_id) {
    return read<std::optional<Entry>>(
        db, [&](Conn& c) { return load_first<Entry>(c, query::fetch_last_child_of_kind(parent_id), row_to_entry); });
}

R<std::optional<Entry>> first_child_file(Database& db, std::int64_t parent_id) {
    return read<std::optional<Entry>>(
        db, [&](Conn& c) { return load_first<Entry>(c, query::fetch_first_child_of_kind(parent_id), row_to_entry); });
}

R<std::vector<Entry>> scan_entries(Database& db, std::int64_t limit, std::optional<std::int64_t> cursor, bool descending) {
    return read<std::vector<Entry>>(
        db, [&](Conn& c) { return entries::fetch_entries_after_id_with_conn(c, limit, cursor, descending); });
}

R<std::vector<Entry>> load_entries_by_ids(Database& db, const std::vector<std::int64_t>& ids) {
    return read<std::vector<Entry>>(db, [&](Conn& c) { return entries::fetch_entries_by_ids_with_conn(c, ids); });
}

R<std::vector<Entry>> load_entries_by_content_hash(Database& db, const std::string& hash) {
    return read<std::vector<Entry>>(
        db, [&](Conn& c) { return load_rows<Entry>(c, query::select_entries_by_content_hash(hash), row_to_entry); });
}

// A second name for the look-up above, with the same rows and the same errors.
R<std::vector<Entry>> find_entries_by_content_hash(Database& db, const std::string& hash) {
    return load_entries_by_content_hash(db, hash);
}

R<std::vector<std::pair<std::int64_t, std::int64_t>>> query_entries(Database& db, const query::Query& q) {
    return read<std::vector<std::pair<std::int64_t, std::int64_t>>>(
        db, [&](Conn& c) { return entries::fetch_query_ids_with_conn(c, q); });
}

R<std::int64_t> count_query_entries(Database& db, const query::Query& q) {
    return read<std::int64_t>(db, [&](Conn& c) { return entries::count_entries_with_conn(c, q); });
}

R<std::int64_t> count_all_files(Database& db) {
    return read<std::int64_t>(db, [](Conn& c) { return entries::count_all_files_with_conn(c); });
}

R<std::int64_t> count_all_entries(Database& db) {
    return read<std::int64_t>(db, [](Conn& c) { return load_count(c, query::count_all_entries()); });
}

R<std::int64_t> count_sub_files(Database& db, std::int64_t parent_id) {
    return read<std::int64_t>(db, [&](Conn& c) { return entries::count_files_with_conn(c, parent_id); });
}

R<std::int64_t> count_sub_folders(Database& db, std::int64_t parent_id) {
    return read<std::int64_t>(db, [&](Conn& c) { return entries::count_folders_with_conn(c, parent_id); });
}

R<std::vector<Folder>> load_all_folders(Database& db) {
    return read<std::vector<Folder>>(db, [](Conn& c) { return entries::load_all_folders_with_conn(c); });
}

}  // namespace vellora::core::db::fe
