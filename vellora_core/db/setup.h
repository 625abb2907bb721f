// Single-connection set-up shared by every library database: the PRAGMA script
// (with foreign keys on, which Debian's SQLite leaves off) and the creation of
// a new main.db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::database {

// The script every connection runs before use.
std::string pragma_script();
// What the writer's connection runs besides: a page cache that holds every
// page a full batch changes, so that none is written out before its COMMIT
// and read back (readers keep the default).
std::string writer_pragma_script();

// Runs a connection's set-up `script`, PRAGMAs each safe to run again. A new
// file's switch to WAL is refused at once, without the busy wait, while
// another connection makes the same file: the script is then run again.
sqlite::SqlResult<void> run_setup_script(sqlite::Connection& conn, const std::string& script);

// Opens `path` (created when missing) and runs the script. Error::DbConnect when
// the file cannot be opened, Error::Sql when the script fails.
Result<sqlite::Connection, Error> apply_pragmas(const std::string& path);
// Runs the script on an open connection (Error::Sql on failure).
Result<void, Error> apply_pragmas(sqlite::Connection& conn);

// SQLite's reason when the file at `path` exists but does not read as a
// database (junk, or a damaged header); none for a missing file, a readable
// one, or any other failure (a lock, a permission, a full disk).
// Its look leaves the file and any WAL beside it as they are.
std::optional<std::string> unreadable_database(platform::FileSystem& files, const std::string& path);

// True when the file at `p`, of `size` bytes, holds no more than a first open
// writes before any commit: nothing, or the header page the journal mode
// sets. Tables it lacks while larger were not read from it (a WAL beside it
// from elsewhere hides them).
bool holds_only_a_header(platform::FileSystem& files, const std::filesystem::path& p, std::uint64_t size);

// Taken before a store's file is opened: whether a WAL with frames lies
// beside it, and whether the file holds only a header.
struct FileLook {
    bool wal = false;
    bool header_only = true;
    std::string path;  // the file looked at
};
FileLook look_at_store_file(platform::FileSystem& files, const std::string& path);

// True when the opened file lacks `table`, which every version of the store
// has, while a WAL lay beside it and the file held tables or more than a
// header, or when that WAL does not go on from the file (below): SQLite reads
// the file as the database that wrote that WAL, which is then not to be
// copied into the file as the connection closes.
Result<bool, Error> read_as_another_database(sqlite::Connection& conn, const FileLook& look, std::string_view table);

// True when the WAL beside a file that holds more than a header, read over
// it through `conn`, does not go on from the file's own database: the one
// value `identity` selects (none when empty; a value no commit of the file's
// own changes) reads otherwise than from the file alone, or the two together
// fail SQLite's integrity check while the file alone passes it. A WAL a crash
// left beside its own file reads over it as a whole database (its pages
// replace any a cut-short checkpoint wrote), so it is never taken for another's.
Result<bool, Error> wal_of_another_file(sqlite::Connection& conn, const FileLook& look, std::string_view identity = {});

// Moves a store's file and its WAL and index to `<path>.damaged…`, kept for
// a look while a new store is made; gives the new name.
Result<std::filesystem::path, Error> set_aside_store_files(platform::FileSystem& files, const std::filesystem::path& path);

// True when the file holds no table, index or view: a file a first open
// left with only its header (stopped before the schema was committed) is
// then made anew rather than taken for an old version.
Result<bool, Error> holds_no_schema(sqlite::Connection& conn);

// Creates the version-10 schema in one transaction, so a failure leaves the
// file as empty as it was.
Result<void, Error> create_schema(sqlite::Connection& conn);

// A file that seems to hold no schema is looked at again under the write
// lock, so that programs opening one new file together make its schema once:
// Present when the file holds a schema (another opener's,
// perhaps, committed meanwhile); Made when it held none and `may_create`;
// Refused, with the file left as it was, when it held none and not `may_create`.
enum class SchemaFound { Present, Made, Refused };
Result<SchemaFound, Error> create_schema_unless_present(sqlite::Connection& conn, bool may_create);

// The index folder listings page and read by: each folder in id order, with
// the integer and time columns they sort by (the one-index-per-key of earlier
// builds is dropped). Made when missing, on new and existing files alike; it
// changes no table and not the schema version, so builds without it open the
// file as before. Nothing to do when the file has no entries table yet.
Result<void, Error> ensure_listing_indexes(sqlite::Connection& conn);

}  // namespace vellora::core::db::database
