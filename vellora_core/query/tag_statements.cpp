#include "vellora_core/query/tag_statements.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace T = tags;
namespace G = tag_groups;

namespace {
template <std::size_t N>
SelectSpec rows(std::string_view table, const std::array<Column, N>& row) {
    SelectSpec s;
    s.table = table;
    s.columns = {row.begin(), row.end()};
    return s;
}

QResult<Statement> one(SelectSpec s) {
    s.limit = 1;
    return select(s);
}

Value opt_id(std::optional<std::int64_t> v) {
    if (!v) return std::monostate{};
    return *v;
}

Value opt_text(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}
}  // namespace

QResult<Statement> select_tag_by_id(std::int64_t id) {
    SelectSpec s = rows(T::table, T::row);
    s.where.add(filter::eq(T::id, id));
    return one(std::move(s));
}

QResult<Statement> select_ungrouped_tag_by_name(const std::string& name) {
    SelectSpec s = rows(T::table, T::row);
    s.where.add(filter::eq(T::name, name)).add(filter::is_null(T::group_id));
    return one(std::move(s));
}

QResult<Statement> select_grouped_tag_by_name(const std::string& name, std::int64_t group_id) {
    SelectSpec s = rows(T::table, T::row);
    s.where.add(filter::eq(T::name, name)).add(filter::eq(T::group_id, group_id));
    return one(std::move(s));
}

QResult<Statement> select_tags_by_name(const std::string& name) {
    SelectSpec s = rows(T::table, T::row);
    s.where.add(filter::eq(T::name, name));
    s.order = {{T::id, Dir::Asc}};
    return select(s);
}

QResult<Statement> select_tags_of_group(std::int64_t group_id) {
    SelectSpec s = rows(T::table, T::row);
    s.where.add(filter::eq(T::group_id, group_id));
    s.order = {{T::id, Dir::Asc}};
    return select(s);
}

QResult<Statement> select_tags_by_ids(const std::vector<std::int64_t>& ids) {
    SelectSpec s = rows(T::table, T::row);
    s.where.add(filter::in(T::id, id_values(ids)));
    return select(s);
}

QResult<Statement> select_all_tags() { return select(rows(T::table, T::row)); }

QResult<Statement> insert_tag(const db::Tag& tag) {
    std::optional<Value> group;
    if (tag.group_id) group = Value(*tag.group_id);
    return insert(T::table, {Assign::set(T::id, tag.id), Assign::set(T::revision, std::int64_t{tag.revision}),
                             Assign::set_opt(T::group_id, group), Assign::set(T::name, tag.name),
                             Assign::set(T::pinyin, tag.pinyin), Assign::set(T::category, tag.category)});
}

QResult<Statement> update_tag_row(const db::Tag& tag) {
    return update(T::table,
                  {Assign::set(T::revision, std::int64_t{tag.revision}), Assign::set(T::group_id, opt_id(tag.group_id)),
                   Assign::set(T::name, tag.name), Assign::set(T::pinyin, tag.pinyin),
                   Assign::set(T::category, tag.category)},
                  Condition().add(filter::eq(T::id, tag.id)));
}

QResult<Statement> update_tag(std::int64_t id, const std::string& name, const std::string& pinyin,
                              const std::string& category) {
    return update(T::table,
                  {Assign::increment(T::revision), Assign::set(T::name, name), Assign::set(T::pinyin, pinyin),
                   Assign::set(T::category, category)},
                  Condition().add(filter::eq(T::id, id)));
}

QResult<Statement> move_tag_to_group(std::int64_t id, std::optional<std::int64_t> group_id, const std::string& name) {
    return update(T::table,
                  {Assign::increment(T::revision), Assign::set(T::group_id, opt_id(group_id)),
                   Assign::set(T::name, name)},
                  Condition().add(filter::eq(T::id, id)));
}

QResult<Statement> move_tag_to_group_with_revision(std::int64_t id, std::int32_t revision,
                                                   std::optional<std::int64_t> group_id, const std::string& name) {
    return update(T::table,
                  {Assign::set(T::revision, std::int64_t{revision}), Assign::set(T::group_id, opt_id(group_id)),
                   Assign::set(T::name, name)},
                  Condition().add(filter::eq(T::id, id)));
}

QResult<Statement> delete_tag(std::int64_t id) {
    return delete_from(T::table, Condition().add(filter::eq(T::id, id)));
}

QResult<Statement> select_tag_group_by_id(std::int64_t id) {
    SelectSpec s = rows(G::table, G::row);
    s.where.add(filter::eq(G::id, id));
    return one(std::move(s));
}

QResult<Statement> select_tag_group_by_name(const std::string& name) {
    SelectSpec s = rows(G::table, G::row);
    s.where.add(filter::eq(G::name, name));
    return one(std::move(s));
}

QResult<Statement> select_all_tag_groups() {
    SelectSpec s = rows(G::table, G::row);
    s.order = {{G::ranking, Dir::Asc}};
    return select(s);
}

QResult<Statement> select_last_tag_group() {
    SelectSpec s = rows(G::table, G::row);
    s.order = {{G::ranking, Dir::Desc}};
    return one(std::move(s));
}

QResult<Statement> insert_tag_group(const db::TagGroup& g) {
    std::optional<Value> color;
    if (g.color) color = Value(*g.color);
    return insert(G::table, {Assign::set(G::id, g.id), Assign::set(G::revision, std::int64_t{g.revision}),
                             Assign::set(G::name, g.name), Assign::set(G::pinyin, g.pinyin),
                             Assign::set_opt(G::color, color), Assign::set(G::ranking, g.ranking)});
}

QResult<Statement> update_tag_group_row(const db::TagGroup& g) {
    return update(G::table,
                  {Assign::set(G::revision, std::int64_t{g.revision}), Assign::set(G::name, g.name),
                   Assign::set(G::pinyin, g.pinyin), Assign::set(G::color, opt_text(g.color)),
                   Assign::set(G::ranking, g.ranking)},
                  Condition().add(filter::eq(G::id, g.id)));
}

QResult<Statement> update_tag_group_name(std::int64_t id, const std::string& name, const std::string& pinyin) {
    return update(G::table,
                  {Assign::increment(G::revision), Assign::set(G::name, name), Assign::set(G::pinyin, pinyin)},
                  Condition().add(filter::eq(G::id, id)));
}

QResult<Statement> update_tag_group_color(std::int64_t id, const std::optional<std::string>& color) {
    return update(G::table, {Assign::increment(G::revision), Assign::set(G::color, opt_text(color))},
                  Condition().add(filter::eq(G::id, id)));
}

QResult<Statement> update_tag_group_ranking(std::int64_t id, std::int64_t ranking) {
    return update(G::table, {Assign::increment(G::revision), Assign::set(G::ranking, ranking)},
                  Condition().add(filter::eq(G::id, id)));
}

QResult<Statement> delete_tag_group(std::int64_t id) {
    return delete_from(G::table, Condition().add(filter::eq(G::id, id)));
}

}  // namespace vellora::core::query
