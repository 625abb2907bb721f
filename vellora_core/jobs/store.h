// The task store: one SQLite connection on the library's tasks.db, holding the
// `tasks` table. Opened by the library, then used by the runner thread alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/context/task_services.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::task::jobs {

// What an insert does with rows of the same key.
enum class DuplicatePolicy : std::uint8_t { Allow = 0, KeepExisting = 1, Replace = 2 };

class SqliteTaskStore : public TaskStore {
public:
    // Opens or creates the file and its table. A file SQLite finds is no
    // database (or corrupt) is given up and made again, with its -wal and -shm.
    static Result<std::shared_ptr<SqliteTaskStore>, Error> open(platform::FileSystem& files,
                                                                const std::filesystem::path& path);

    // The id of the row that now stands for the task. Rows `busy` names (a job
    // already running, which has read what it works on) are no duplicates.
    Result<std::int64_t, Error> insert(const db::Task& task, DuplicatePolicy policy,
                                       const std::function<bool(std::int64_t)>& busy = {});
    Result<void, Error> update_state(std::int64_t id, db::TaskState status, std::int32_t run_count,
                                     const std::string& message, db::DateTime run_at);
    Result<void, Error> remove(std::int64_t id);
    // Suspended rows due strictly before `cutoff`; the number removed.
    Result<std::int64_t, Error> delete_suspended_before(db::DateTime cutoff);
    // Rows due after `after` are made due at `to`; the number changed.
    Result<std::int64_t, Error> make_due_at(db::DateTime after, db::DateTime to);
    Result<std::optional<db::Task>, Error> get(std::int64_t id);
    Result<std::vector<db::Task>, Error> load_runnable(std::int64_t limit, db::DateTime now);
    Result<std::vector<db::Task>, Error> load_failed(std::int64_t limit, db::DateTime now);
    Result<std::vector<db::Task>, Error> find_by_key(const std::string& key);
    // Every row of one of `names`, whatever its state or time, by id.
    Result<std::vector<db::Task>, Error> load_named(const std::vector<std::string>& names);
    // Removes the rows under one commit.
    Result<void, Error> remove_all(const std::vector<std::int64_t>& ids);
    // The largest task id kept (0 when none); an index seek.
    Result<std::int64_t, Error> largest_id();

    explicit SqliteTaskStore(db::sqlite::Connection conn) : conn_(std::move(conn)) {}

private:
    db::sqlite::Connection conn_;
};

}  // namespace vellora::core::task::jobs
