// Statements on the tasks table of tasks.db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellora_core/db/model.h"
#include "vellora_core/query/builder.h"

namespace vellora::core::query {

inline constexpr std::int64_t kTaskInit = 0;
inline constexpr std::int64_t kTaskFailed = 3;
inline constexpr std::int64_t kTaskSuspended = 4;

QResult<Statement> select_runnable_tasks(DateTime now, std::int64_t limit);
QResult<Statement> select_failed_tasks(DateTime now, std::int64_t limit);
QResult<Statement> select_task_by_id(std::int64_t id);
QResult<Statement> select_tasks_by_key(const std::string& key);
// Every row of one of `names`, by id.
QResult<Statement> select_tasks_named(const std::vector<std::string>& names);
// message is left out when the task has none.
QResult<Statement> insert_task(const db::Task& t);
// Writes every column of `t` but its id into the row `stored_id`; without a
// message the stored one stays.
QResult<Statement> update_task_row(std::int64_t stored_id, const db::Task& t);
// run_at is written only when given.
QResult<Statement> update_task_state(std::int64_t id, std::int16_t status, std::int32_t run_count,
                                     const std::string& message, std::optional<DateTime> run_at);
QResult<Statement> delete_task(std::int64_t id);
// Every row due after `after` becomes due at `to`.
QResult<Statement> update_tasks_due_after(DateTime after, DateTime to);
QResult<Statement> delete_suspended_tasks(DateTime cutoff);

}  // namespace vellora::core::query
