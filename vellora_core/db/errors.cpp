/*
 * Converts SQL-layer errors into core errors; sql_error does the sorting, and decode failures pass
 * through it too.
 */
#include "vellora_core/db/errors.h"

namespace vellora::core::db {

Error sql_error(const sqlite::SqlError& e) {
    SqlErrorKind kind = SqlErrorKind::Other;
    // The checks are not exclusive: a later match overrides an earlier one, so busy wins over the
    // others.
    if (e.is_unique_violation()) kind = SqlErrorKind::UniqueViolation;
    if (e.is_not_found()) kind = SqlErrorKind::NotFound;
    if (e.is_busy()) kind = SqlErrorKind::Busy;
    if (e.kind == sqlite::SqlError::Kind::Connect) return db_connect_error(e.text);
    return Error::from_sql_error(kind, e.text, e.debug());
}

Error db_connect_error(const std::string& text) {
    return Error::wrap(ErrorKind::DbConnect, text, "BadConnection(" + debug_quote(text) + ")");
}

Error decode_error(std::string text) { return sql_error(sqlite::SqlError::decode(std::move(text))); }

}  // namespace vellora::core::db
