#include "vellora_core/db/setup.h"

#include "vellora_core/db/errors.h"
#include "vellora_core/db/schema.h"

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
    VL_TRY(lift(conn.exec("BEGIN IMMEDIATE")));
    auto r = conn.exec(schema::init_sql());
    if (!r.ok()) {
        (void)conn.exec("ROLLBACK");
        return err(sql_error(r.error()));
    }
    auto c = conn.exec("COMMIT");
    if (!c.ok()) {
        (void)conn.exec("ROLLBACK");
        return err(sql_error(c.error()));
    }
    return {};
}

}  // namespace vellora::core::db::database
