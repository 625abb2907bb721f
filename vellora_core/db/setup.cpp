#include "vellora_core/db/setup.h"

#include "vellora_core/db/errors.h"
#include "vellora_core/db/schema.h"
#include "vellora_core/db/upgrade/upgrade.h"

namespace vellora::core::db::database {

std::string pragma_script() {
    return "PRAGMA busy_timeout = 60000;\n"
           "PRAGMA journal_mode = WAL;\n"
           "PRAGMA synchronous = NORMAL;\n"
           "PRAGMA temp_store = MEMORY;\n"
           "PRAGMA mmap_size = 30000000000;\n"
           "PRAGMA foreign_keys = ON;";
}

Result<void, Error> apply_pragmas(sqlite::Connection& conn) { return lift(conn.exec(pragma_script())); }

Result<sqlite::Connection, Error> apply_pragmas(const std::string& path) {
    auto conn = sqlite::Connection::open(path);
    if (!conn.ok()) return err(db_connect_error(conn.error().text));
    VL_TRY(apply_pragmas(*conn));
    return std::move(conn).value();
}

Result<void, Error> create_schema(sqlite::Connection& conn) {
    // One transaction: a failure leaves no half-made schema.
    return upgrade::execute_script(conn, schema::init_sql(), "BEGIN IMMEDIATE");
}

Result<void, Error> ensure_listing_indexes(sqlite::Connection& conn) {
    bool has_entries = false;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'entries'")));
        VL_TRY_ASSIGN(has_entries, lift(st.step()));
    }
    if (!has_entries) return {};
    // The folder listings page in the order of a column key (then ranking,
    // then id) straight from one of these; each holds the kind, so a listing
    // reads no row of the table (names are read from theirs and sorted).
    return lift(conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_entries_parent_id_id ON entries (parent_id, id);\n"
        "CREATE INDEX IF NOT EXISTS idx_entries_list_ranking ON entries (parent_id, ranking, id, kind);\n"
        "CREATE INDEX IF NOT EXISTS idx_entries_list_name ON entries (parent_id, name, ranking, id, kind);\n"
        "CREATE INDEX IF NOT EXISTS idx_entries_list_size ON entries (parent_id, size, ranking, id, kind);\n"
        "CREATE INDEX IF NOT EXISTS idx_entries_list_rating ON entries (parent_id, rating, ranking, id, kind);\n"
        "CREATE INDEX IF NOT EXISTS idx_entries_list_created_at ON entries (parent_id, created_at, ranking, id, kind);\n"
        "CREATE INDEX IF NOT EXISTS idx_entries_list_updated_at ON entries (parent_id, updated_at, ranking, id, kind);"));
}

}  // namespace vellora::core::db::database
