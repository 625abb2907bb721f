// The file format of main.db at schema version 10 and the text builders of the
// schema module (tables, the change-log triggers older versions carried).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::schema {

inline constexpr unsigned kSchemaVersion = 10;

using Columns = std::vector<std::pair<std::string, std::string>>;  // (name, declared type)

// "CREATE TABLE IF NOT EXISTS T (\n c type,\n c type,\n  constraint\n);"
std::string create_table_sql(std::string_view table, const Columns& columns,
                             const std::vector<std::string>& constraints = {});
// json_object('id', <new.id>, 'name', <new.name>), each value a BLOB's hex text
std::string json_object_sql(std::string_view prefix, const std::vector<std::string>& columns);
std::string log_triggers_sql(std::string_view table, std::string_view key,
                             const std::vector<std::string>& columns);
std::string drop_log_triggers_sql(std::string_view table);

// The creation script of a new main.db (also stores schema_version 10).
std::string init_sql();

// The column lists of the version-10 tables.
const Columns& entries_columns();
const Columns& folders_columns();
const Columns& tags_columns();
const Columns& tag_groups_columns();
const Columns& media_columns();
// The table of tasks.db.
const Columns& tasks_columns();
const std::vector<std::string>& media_constraints();
const std::vector<std::string>& stream_constraints();

}  // namespace vellora::core::db::schema
