// Tag and tag-group lookups by exact name, and the first free name for a new
// or renamed tag or group, numbered like file names ("Red" -> "Red-(1)").
// They run on the connection they are given: the database writer's, so that
// no other write comes between the lookups of one search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::tags {

// Without a group only tags without a group are compared.
Result<std::optional<db::Tag>, Error> find_tag_by_name_with_conn(db::sqlite::Connection& conn,
                                                                std::optional<std::int64_t> group,
                                                                const std::string& name);
Result<std::optional<db::TagGroup>, Error> find_tag_group_by_name_with_conn(db::sqlite::Connection& conn,
                                                                           const std::string& name);

// The whole name is numbered; a dot keeps no extension apart.
Result<std::string, Error> unique_tag_name(db::sqlite::Connection& conn, std::optional<std::int64_t> group,
                                           const std::string& name);
Result<std::string, Error> unique_tag_group_name(db::sqlite::Connection& conn, const std::string& name);

}  // namespace vellora::core::db::tags
