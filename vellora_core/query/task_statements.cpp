#include "vellora_core/query/task_statements.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace K = tasks;

namespace {
SelectSpec task_statements_rows() {
    SelectSpec s;
    s.table = K::table;
    s.columns = {K::row.begin(), K::row.end()};
    return s;
}

Condition task_statements_by_id(std::int64_t id) { return Condition().add(filter::eq(K::id, id)); }

std::optional<Value> opt_message(const std::optional<std::string>& m) {
    if (!m) return std::nullopt;
    return Value(*m);
}

// Every column but id, in declaration order.
std::vector<Assign> body(const db::Task& t) {
    return {Assign::set(K::name, t.name),
            Assign::set(K::key, t.key),
            Assign::set(K::priority, std::int64_t{t.priority}),
            Assign::set(K::is_long, std::int64_t{t.is_long ? 1 : 0}),
            Assign::set(K::created_at, t.created_at),
            Assign::set(K::run_at, t.run_at),
            Assign::set(K::data, t.data),
            Assign::set(K::cascades, t.cascades),
            Assign::set(K::status, static_cast<std::int64_t>(t.status)),
            Assign::set(K::run_count, std::int64_t{t.run_count}),
            Assign::set(K::progress, t.progress),
            Assign::set_opt(K::message, opt_message(t.message))};
}
}  // namespace

QResult<Statement> select_runnable_tasks(DateTime now, std::int64_t limit) {
    SelectSpec s = task_statements_rows();
    s.where.add(filter::eq(K::status, kTaskInit)).add(filter::le(K::run_at, now));
    s.order = {{K::priority, Dir::Asc}, {K::id, Dir::Asc}};
    s.limit = limit;
    return select(s);
}

QResult<Statement> select_failed_tasks(DateTime now, std::int64_t limit) {
    SelectSpec s = task_statements_rows();
    s.where.add(filter::eq(K::status, kTaskFailed)).add(filter::le(K::run_at, now));
    s.order = {{K::priority, Dir::Asc}};
    s.limit = limit;
    return select(s);
}

QResult<Statement> select_task_by_id(std::int64_t id) {
    SelectSpec s = task_statements_rows();
    s.where = task_statements_by_id(id);
    s.limit = 1;
    return select(s);
}

QResult<Statement> select_tasks_by_key(const std::string& key) {
    SelectSpec s = task_statements_rows();
    s.where.add(filter::eq(K::key, key));
    return select(s);
}

QResult<Statement> select_tasks_named(const std::vector<std::string>& names) {
    SelectSpec s = task_statements_rows();
    std::vector<Value> values(names.begin(), names.end());
    s.where.add(filter::in(K::name, values));
    s.order = {{K::id, Dir::Asc}};
    return select(s);
}

QResult<Statement> insert_task(const db::Task& t) {
    std::vector<Assign> values{Assign::set(K::id, t.id)};
    for (Assign& a : body(t)) values.push_back(std::move(a));
    return insert(K::table, values);
}

QResult<Statement> update_task_row(std::int64_t stored_id, const db::Task& t) {
    return update(K::table, body(t), task_statements_by_id(stored_id));
}

QResult<Statement> update_task_state(std::int64_t id, std::int16_t status, std::int32_t run_count,
                                     const std::string& message, std::optional<DateTime> run_at) {
    std::optional<Value> next;
    if (run_at) next = Value(*run_at);
    return update(K::table,
                  {Assign::set(K::status, std::int64_t{status}), Assign::set(K::run_count, std::int64_t{run_count}),
                   Assign::set(K::message, message), Assign::set_opt(K::run_at, next)},
                  task_statements_by_id(id));
}

QResult<Statement> delete_task(std::int64_t id) { return delete_from(K::table, task_statements_by_id(id)); }

QResult<Statement> update_tasks_due_after(DateTime after, DateTime to) {
    return update(K::table, {Assign::set(K::run_at, to)}, Condition().add(filter::gt(K::run_at, after)));
}

QResult<Statement> delete_suspended_tasks(DateTime cutoff) {
    return delete_from(K::table,
                       Condition().add(filter::eq(K::status, kTaskSuspended)).add(filter::lt(K::run_at, cutoff)));
}

}  // namespace vellora::core::query
