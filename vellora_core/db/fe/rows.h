// Running the statement builder's statements on a connection, and reading rows
// into records positionally (each SELECT lists the record's columns in order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/query/builder.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::fe {

// Column form of date-times: "YYYY-MM-DD HH:MM:SS", plus ".fff", ".ffffff" or
// ".fffffffff" when there is a fraction.
std::string datetime_to_sql(DateTime t);
// The same text written into `buf`, without an allocation; gives its length.
std::size_t datetime_to_sql(DateTime t, char (&buf)[64]);
// The column forms read back: that form, 'T' for the space, minutes without
// seconds, a trailing Z or +HH:MM (ignored), or a Julian day number.
Result<DateTime, std::string> datetime_from_text(std::string_view text);

// Prepares the statement and binds its values in order.
Result<sqlite::Statement, Error> prepare(sqlite::Connection& conn, const query::Statement& st);
Result<sqlite::Statement, Error> prepare(sqlite::Connection& conn, const query::QResult<query::Statement>& st);
// Runs a write; gives the number of rows changed.
Result<int, Error> execute(sqlite::Connection& conn, const query::QResult<query::Statement>& st);

Result<Entry, Error> row_to_entry(const sqlite::Statement& row);
// What `row_to_entry` reads from the row a CreateEntry of `e` writes: the
// values the store binds, through the same decoders (`created_at` and
// `updated_at` are the texts bound for the two times), worked out before the
// row is written; `take_as_written` puts them into the entry.
struct EntryAsWritten {
    EntryKind kind = EntryKind::Folder;
    Metadata metadata;
    DateTime created_at;
    DateTime updated_at;
    EntryFlags status;
    SyncMode is_hidden = SyncMode::Normal;
};
Result<EntryAsWritten, Error> decode_as_written(const Entry& e, std::string_view created_at, std::string_view updated_at);
void take_as_written(Entry& e, EntryAsWritten&& w);
// One column read as `row_to_entry` reads it: a date-time (text or Julian
// day), an entry kind.
Result<DateTime, Error> time_column(const sqlite::Statement& row, int col);
Result<EntryKind, Error> kind_column(const sqlite::Statement& row, int col);
Result<Folder, Error> row_to_folder(const sqlite::Statement& row);
// A NULL `cascades` fails the row, as an unknown status does.
Result<Task, Error> row_to_task(const sqlite::Statement& row);
// key, content_type, width, height, size, hash, data, created_at, accessed_at.
Result<ThumbRecord, Error> row_to_thumb_record(const sqlite::Statement& row);

// Loads every row of the statement with `reader`; the first bad row fails all.
template <class T, class F>
Result<std::vector<T>, Error> load_rows(sqlite::Connection& conn, const query::QResult<query::Statement>& st,
                                        F reader) {
    VL_TRY_ASSIGN(sqlite::Statement stmt, prepare(conn, st));
    std::vector<T> out;
    while (true) {
        auto has = stmt.step();
        if (!has.ok()) return err(sql_error(has.error()));
        if (!*has) break;
        VL_TRY_ASSIGN(T v, reader(stmt));
        out.push_back(std::move(v));
    }
    return out;
}

// The first row, or none.
template <class T, class F>
Result<std::optional<T>, Error> load_first(sqlite::Connection& conn, const query::QResult<query::Statement>& st,
                                           F reader) {
    VL_TRY_ASSIGN(sqlite::Statement stmt, prepare(conn, st));
    auto has = stmt.step();
    if (!has.ok()) return err(sql_error(has.error()));
    if (!*has) return std::optional<T>();
    VL_TRY_ASSIGN(T v, reader(stmt));
    return std::optional<T>(std::move(v));
}

// The first column of the first row as an integer (COUNT).
Result<std::int64_t, Error> load_count(sqlite::Connection& conn, const query::QResult<query::Statement>& st);

}  // namespace vellora::core::db::fe
