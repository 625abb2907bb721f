// Conversions of SQL-layer failures into the core error.
#pragma once

#include <string>

#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {

// Error::Sql carrying the SQL-layer error.
Error sql_error(const sqlite::SqlError& e);
// Error::DbConnect carrying a bad-connection error with the given text.
Error db_connect_error(const std::string& text);
// Error::Sql carrying a decode failure (row values that do not fit their record).
Error decode_error(std::string text);

template <class T>
Result<T, Error> lift(sqlite::SqlResult<T> r) {
    if (!r.ok()) return err(sql_error(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

}  // namespace vellora::core::db
