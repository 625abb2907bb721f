/*
 * Looks up tags and tag groups by exact name and, built on those lookups, searches for a name that
 * is not taken yet. The lookups reuse the column lists and row readers of tags.cpp, so a found row
 * is decoded just as it is there. The search tests a candidate, numbers it when it is taken and
 * tests again, at the cost of one query per candidate tried.
 */
#include "vellora_core/db/tag_names.h"

#include "vellora_core/db/errors.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/util/name.h"

namespace vellora::core::db::tags {
namespace {

using db::sqlite::Connection;
using db::sqlite::Statement;

template <class T, class Read>
Result<std::optional<T>, Error> first_row(Statement& st, Read read) {
    auto has = st.step();
    if (!has.ok()) return err(db::sql_error(has.error()));
    if (!*has) return std::optional<T>();
    VL_TRY_ASSIGN(T row, read(st));
    return std::optional<T>(std::move(row));
}

// Each pass asks the database once; dedupe_name always gives a new name.
template <class Taken>
Result<std::string, Error> first_free(std::string candidate, Taken taken) {
    // With "Red" and "Red-(1)" taken, the passes test "Red", "Red-(1)" and "Red-(2)" and return
    // the last. A failed lookup leaves the loop with its error, so it is not mistaken for a free
    // name.
    while (true) {
        VL_TRY_ASSIGN(bool used, taken(candidate));
        if (!used) return candidate;
        candidate = util::name::dedupe_name(candidate);
    }
}

}  // namespace

Result<std::optional<db::Tag>, Error> find_tag_by_name_with_conn(Connection& conn, std::optional<std::int64_t> group,
                                                                const std::string& name) {
    // In SQL `= NULL` matches no row, so a missing group needs IS NULL. That form has one
    // placeholder fewer, which is why the bind calls below differ.
    std::string sql = std::string("SELECT ") + db::tags::kTagColumns + " FROM `tags` WHERE `tags`.`name` = ? AND " +
                      (group ? "`tags`.`group_id` = ?" : "`tags`.`group_id` IS NULL") + " LIMIT ?";
    auto st = conn.prepare(sql);
    if (!st.ok()) return err(db::sql_error(st.error()));
    if (group)
        st->bind_all(name, *group, std::int64_t{1});
    else
        st->bind_all(name, std::int64_t{1});
    return first_row<db::Tag>(*st, db::tags::read_tag);
}

Result<std::optional<db::TagGroup>, Error> find_tag_group_by_name_with_conn(Connection& conn, const std::string& name) {
    std::string sql = std::string("SELECT ") + db::tags::kTagGroupColumns +
                      " FROM `tag_groups` WHERE `tag_groups`.`name` = ? LIMIT ?";
    auto st = conn.prepare(sql);
    if (!st.ok()) return err(db::sql_error(st.error()));
    st->bind_all(name, std::int64_t{1});
    return first_row<db::TagGroup>(*st, db::tags::read_tag_group);
}

Result<std::string, Error> unique_tag_name(Connection& conn, std::optional<std::int64_t> group, const std::string& name) {
    return first_free(name, [&](const std::string& candidate) -> Result<bool, Error> {
        VL_TRY_ASSIGN(auto found, find_tag_by_name_with_conn(conn, group, candidate));
        return found.has_value();
    });
}

Result<std::string, Error> unique_tag_group_name(Connection& conn, const std::string& name) {
    return first_free(name, [&](const std::string& candidate) -> Result<bool, Error> {
        VL_TRY_ASSIGN(auto found, find_tag_group_by_name_with_conn(conn, candidate));
        return found.has_value();
    });
}

}  // namespace vellora::core::db::tags
