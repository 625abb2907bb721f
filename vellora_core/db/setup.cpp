#include "vellora_core/db/setup.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/schema.h"
#include "vellora_core/db/upgrade.h"

namespace vellora::core::db::database {

std::string pragma_script() {
    return "PRAGMA busy_timeout = 60000;\n"
           "PRAGMA journal_mode = WAL;\n"
           "PRAGMA synchronous = NORMAL;\n"
           "PRAGMA temp_store = MEMORY;\n"
           "PRAGMA mmap_size = 30000000000;\n"
           "PRAGMA foreign_keys = ON;";
}

// In a library of 100,000 entries a batch of 500 new ones changes about 400
// pages (mostly leaves of the name index, spread over it), most of the default
// 2,000 KiB: the cache then writes pages to the WAL early and reads them back.
// 4,000 KiB (about 1,000 pages) holds twice that.
std::string writer_pragma_script() { return "PRAGMA cache_size = -4000;"; }

sqlite::SqlResult<void> run_setup_script(sqlite::Connection& conn, const std::string& script) {
    // As long as the busy wait the script sets.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        auto r = conn.exec(script);
        if (r.ok() || (r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<void, Error> apply_pragmas(sqlite::Connection& conn) { return lift(run_setup_script(conn, pragma_script())); }


std::optional<std::string> unreadable_database(platform::FileSystem& files, const std::string& path) {
    if (auto st = files.stat(path); !st.ok() || !st->is_regular()) return std::nullopt;
    auto conn = sqlite::Connection::open(path);
    if (!conn.ok()) return std::nullopt;
    // A WAL beside the file may be another database's: a look copies none in.
    conn->skip_checkpoint_on_close();
    auto r = conn->exec("SELECT count(*) FROM sqlite_master;");
    if (r.ok()) return std::nullopt;
    const int code = r.error().code & 0xff;
    if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT) return std::nullopt;
    return r.error().text;
}

bool holds_only_a_header(platform::FileSystem& files, const std::filesystem::path& p, std::uint64_t size) {
    if (size == 0) return true;
    unsigned char head[18];
    auto fd = files.open(p, O_RDONLY);
    if (!fd.ok()) return false;
    auto got = platform::read_full_at(files, fd->get(), head, sizeof head, 0);
    if (!got.ok() || *got != sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0) return false;
    std::uint64_t page = (std::uint64_t{head[16]} << 8) | head[17];
    if (page == 1) page = 65536;
    return size <= page;
}

FileLook look_at_store_file(platform::FileSystem& files, const std::string& path) {
    FileLook look;
    look.path = path;
    if (auto wal = files.stat(path + "-wal"); wal.ok() && wal->size > 0) look.wal = true;
    if (auto st = files.stat(path); st.ok()) look.header_only = holds_only_a_header(files, path, st->size);
    return look;
}

Result<bool, Error> read_as_another_database(sqlite::Connection& conn, const FileLook& look, std::string_view table) {
    if (!look.wal) return false;
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT count(*), count(*) FILTER (WHERE type = 'table' AND name = ?1) "
                                             "FROM sqlite_master")));
    st.bind(1, table);
    VL_TRY_ASSIGN(bool row, lift(st.step()));
    if (!row) return false;
    if (st.get_int64(1) == 0) return st.get_int64(0) > 0 || !look.header_only;
    return wal_of_another_file(conn, look);
}

namespace {

// The first value `sql` reads, none when it reads nothing or fails.
std::optional<std::string> first_value(sqlite::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(std::string(sql));
    if (!st.ok()) return std::nullopt;
    auto row = st->step();
    if (!row.ok() || !*row || st->is_null(0)) return std::nullopt;
    return st->get_text(0);
}

// The whole check: pages of two databases can make trees that each read,
// while a table and its index then disagree.
bool passes_integrity_check(sqlite::Connection& conn) { return first_value(conn, "PRAGMA integrity_check(1)") == "ok"; }

}  // namespace

Result<bool, Error> wal_of_another_file(sqlite::Connection& conn, const FileLook& look, std::string_view identity) {
    if (!look.wal || look.header_only || look.path.empty()) return false;
    // The file as its last checkpoint left it, the WAL beside it unread.
    auto alone = sqlite::Connection::open(sqlite::file_uri(look.path) + "?mode=ro&immutable=1");
    if (!alone.ok()) return false;
    if (!identity.empty()) {
        const auto through = first_value(conn, identity);
        const auto own = first_value(*alone, identity);
        if (through && own && *through != *own) return true;
    }
    // The common case, a WAL a crash left, is settled by one check.
    if (passes_integrity_check(conn)) return false;
    // A file damaged on its own is not the WAL's doing.
    return passes_integrity_check(*alone);
}

Result<std::filesystem::path, Error> set_aside_store_files(platform::FileSystem& files, const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".damaged";
    // A journal already aside while no damaged file is belongs to this one,
    // moved by a set-aside that was cut short; beside an older damaged file
    // it is stale and goes.
    const auto older = files.lstat(aside);
    if (!older.ok() && older.error() != std::errc::no_such_file_or_directory) return err(Error::from_io(older.error()));
    for (const char* suffix : {"-wal", "-shm", ""}) {
        std::filesystem::path from = path, to = aside;
        from += suffix;
        to += suffix;
        if (auto st = files.lstat(from); !st.ok()) {
            // Only a journal that is not there needs nothing; a failed look proves nothing.
            if (st.error() != std::errc::no_such_file_or_directory) return err(Error::from_io(st.error()));
            if (older.ok()) (void)files.unlink(to);
            continue;
        }
        if (auto r = files.rename(from, to); !r.ok()) return err(Error::from_io(r.error()));
    }
    return aside;
}

Result<bool, Error> holds_no_schema(sqlite::Connection& conn) {
    auto st = conn.prepare("SELECT 1 FROM sqlite_master LIMIT 1");
    if (!st.ok()) return err(sql_error(st.error()));
    auto has = st->step();
    if (!has.ok()) return err(sql_error(has.error()));
    return !*has;
}

Result<sqlite::Connection, Error> apply_pragmas(const std::string& path) {
    auto conn = sqlite::Connection::open(path);
    if (!conn.ok()) return err(db_connect_error(conn.error().text));
    VL_TRY(apply_pragmas(*conn));
    return std::move(conn).value();
}

namespace {

constexpr const char* kListingIndex = "idx_entries_parent_id_id";
constexpr const char* kListingWide = "(parent_id, id, kind, ranking, size, rating, created_at, updated_at)";

// `step` run inside one transaction that holds the write lock from its
// start (BEGIN IMMEDIATE): committed when it succeeds and `keep` says so,
// rolled back otherwise.
template <typename T, typename Step, typename Keep>
Result<T, Error> under_write_lock(sqlite::Connection& conn, Step step, Keep keep) {
    VL_TRY(lift(conn.exec("BEGIN IMMEDIATE")));
    Result<T, Error> made = step();
    if (!made.ok() || !keep(*made)) {
        auto rb = conn.exec("ROLLBACK");
        if (!rb.ok() && conn.in_transaction()) return err(sql_error(rb.error()));
        return made;
    }
    if (auto c = conn.exec("COMMIT"); !c.ok()) {
        (void)conn.exec("ROLLBACK");
        return err(sql_error(c.error()));
    }
    return made;
}

std::string schema_script() {
    return schema::init_sql() + "\nCREATE INDEX " + kListingIndex + " ON entries " + kListingWide + ";";
}

}  // namespace

Result<void, Error> create_schema(sqlite::Connection& conn) {
    // One transaction, the listing index (see below) included: a failure
    // leaves no half-made schema, and a new file pays one commit.
    return upgrade::execute_script(conn, schema_script(), "BEGIN IMMEDIATE");
}

Result<SchemaFound, Error> create_schema_unless_present(sqlite::Connection& conn, bool may_create) {
    // A file with a schema is opened as before, without the write lock.
    VL_TRY_ASSIGN(bool looks_empty, holds_no_schema(conn));
    if (!looks_empty) return SchemaFound::Present;
    // The look again and the making share the write lock: a second program
    // opening the same new file waits here and then finds the first one's schema.
    return under_write_lock<SchemaFound>(
        conn,
        [&]() -> Result<SchemaFound, Error> {
            VL_TRY_ASSIGN(bool empty, holds_no_schema(conn));
            if (!empty) return SchemaFound::Present;
            if (!may_create) return SchemaFound::Refused;
            VL_TRY(lift(conn.exec(schema_script())));
            return SchemaFound::Made;
        },
        [](SchemaFound found) { return found != SchemaFound::Refused; });
}

namespace {

// The statements that bring the file's listing index to the wide form (none
// when it is there).
Result<std::string, Error> listing_index_script(sqlite::Connection& conn) {
    // One index of each folder in id order that holds every integer and time
    // column the listings sort by: a page by id comes straight from it, and a
    // whole order by any of those columns is read from it without reading a
    // row of the table. Entries join it at the end of their folder, so a
    // write costs a fraction of what one index per sort key cost (those took
    // each new row to a spread place of its own); the orders other than the
    // id's are sorted in memory once and kept.
    constexpr const char* kName = kListingIndex;
    constexpr const char* kWide = kListingWide;
    constexpr const char* kNarrow = "(parent_id, id)";
    constexpr std::size_t kWideColumns = 8;
    // Made by earlier builds, one per sort key; they open the file as it is
    // and make theirs again.
    static const char* const kFormer[] = {"idx_entries_list_size", "idx_entries_list_rating",
                                          "idx_entries_list_created_at", "idx_entries_list_updated_at"};
    // An older file lacks some columns until it is upgraded, which makes the index again.
    std::vector<std::string> columns;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT name FROM pragma_table_info('entries')")));
        while (true) {
            VL_TRY_ASSIGN(bool has, lift(st.step()));
            if (!has) break;
            columns.push_back(st.get_text(0));
        }
    }
    if (columns.empty()) return std::string();
    static const char* const kNeeds[] = {"ranking", "rating", "created_at", "updated_at"};
    const bool complete = std::all_of(std::begin(kNeeds), std::end(kNeeds), [&](const char* c) {
        return std::find(columns.begin(), columns.end(), c) != columns.end();
    });
    std::size_t held = 0;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare(std::string("SELECT count(*) FROM pragma_index_info('") + kName + "')")));
        VL_TRY_ASSIGN(bool has, lift(st.step()));
        if (has) held = static_cast<std::size_t>(st.get_int64(0));
    }
    std::string script;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'entries'")));
        while (true) {
            VL_TRY_ASSIGN(bool has, lift(st.step()));
            if (!has) break;
            const std::string name = st.get_text(0);
            if (std::find(std::begin(kFormer), std::end(kFormer), name) != std::end(kFormer))
                script += "DROP INDEX " + name + ";\n";
        }
    }
    const bool replace = complete && held != 0 && held != kWideColumns;
    if (replace) script += std::string("DROP INDEX ") + kName + ";\n";
    if (held == 0 || replace)
        script += std::string("CREATE INDEX ") + kName + " ON entries " + (complete ? kWide : kNarrow) + ";";
    return script;
}

}  // namespace

Result<void, Error> ensure_listing_indexes(sqlite::Connection& conn) {
    // A file with the index is opened as before, without the write lock.
    VL_TRY_ASSIGN(std::string script, listing_index_script(conn));
    if (script.empty()) return {};
    // The look again and the change share the write lock: a second program
    // upgrading the same file waits here and then finds the first one's index.
    // One transaction: the index is replaced whole or not at all.
    VL_TRY(under_write_lock<bool>(
        conn,
        [&]() -> Result<bool, Error> {
            VL_TRY_ASSIGN(std::string again, listing_index_script(conn));
            if (!again.empty()) VL_TRY(lift(conn.exec(again)));
            return true;
        },
        [](bool) { return true; }));
    return {};
}

}  // namespace vellora::core::db::database
