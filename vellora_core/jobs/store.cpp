/*
 * Keeps tasks as rows of one SQLite table and replaces the file when it cannot be used as that
 * table's home. Opening is a loop of at most two passes: look at the file, connect, prepare; a
 * first pass that finds the file unreadable deletes it, one that finds it foreign moves it aside,
 * and both then start over. Once open, the methods run their statements on the one connection the
 * store holds. Row loads share a helper that also deletes rows it cannot parse, so a read here may
 * write.
 */
#include "vellora_core/jobs/store.h"

#include <sqlite3.h>

#include <system_error>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/schema.h"
#include "vellora_core/db/setup.h"
#include "vellora_core/query/task_statements.h"

namespace vellora::core::task::jobs {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kStoreTarget = "vellora_core::task::store";

// Only a file SQLite cannot read as a database is given up; a lock, a
// permission or a full disk leaves it alone.
bool store_unreadable(const db::sqlite::SqlError& e) { return e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT; }

// A file that is not there counts as removed, since a database often has no -wal or -shm beside
// it. The first other failure ends the loop, and what was unlinked before it stays gone.
Result<void, Error> store_remove_files(platform::FileSystem& files, const stdfs::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        stdfs::path p = path;
        // Appends to the name without a separator: tasks.db gives tasks.db, tasks.db-wal and
        // tasks.db-shm, the main file first.
        p += suffix;
        if (auto r = files.unlink(p); !r.ok() && r.error() != std::errc::no_such_file_or_directory)
            return err(Error::from_io(r.error()));
    }
    return {};
}

// Foreign: the file reads as another database through the WAL beside it.
enum class StoreStep { Ok, Unreadable, Foreign, Failed };

// What a fresh connection sets up before use: the journal mode and the tasks table.
struct Prepared {
    StoreStep step = StoreStep::Ok;
    // Set whenever step is not Ok; open() dereferences it on that promise.
    std::optional<db::sqlite::SqlError> error;
};

// The outcome tells open() what may be done with the files: Unreadable allows deleting them,
// Foreign moving them aside, and Failed leaves them alone.
Prepared store_prepare(db::sqlite::Connection& conn, const db::database::FileLook& look) {
    auto fail = [](const db::sqlite::SqlError& e) {
        return Prepared{store_unreadable(e) ? StoreStep::Unreadable : StoreStep::Failed, e};
    };
    // A lock another connection holds a while is waited for, as on main.db.
    if (auto r = db::database::run_setup_script(
            conn, "PRAGMA busy_timeout = 60000;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;");
        !r.ok())
        return fail(r.error());
    auto has_table = [&]() -> db::sqlite::SqlResult<bool> {
        auto st = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'tasks'");
        if (!st.ok()) return err(st.error());
        auto has = st->step();
        if (!has.ok()) return err(has.error());
        return *has && st->get_int64(0) > 0;
    };
    // Carries a corruption code but is returned with its own step, not through fail(), which would
    // class it as Unreadable and have the pending tasks deleted instead of kept.
    const db::sqlite::SqlError foreign{db::sqlite::SqlError::Kind::Statement, SQLITE_CORRUPT, SQLITE_CORRUPT,
                                       "the file reads as another database through the WAL beside it"};
    auto present = has_table();
    if (!present.ok()) return fail(present.error());
    if (*present) {
        // Only a check that succeeds and says yes counts; if the check itself fails, its error is
        // dropped and the existing table is used.
        if (auto other = db::database::wal_of_another_file(conn, look); other.ok() && *other)
            return Prepared{StoreStep::Foreign, foreign};
        return {};
    }
    // Looked at again under the write lock: another program opening the same
    // new file may have made the table meanwhile, and is waited for while it does.
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r.ok()) return fail(r.error());
    // The lambda gives the work inside the transaction a single way out, so one ROLLBACK below
    // covers each early return. Finding the table already made is Ok and simply commits an empty
    // transaction.
    Prepared made = [&]() -> Prepared {
        auto again = has_table();
        if (!again.ok()) return fail(again.error());
        if (*again) return {};
        // A table made now would go into the WAL of that other database.
        if (auto other = db::database::read_as_another_database(conn, look, "tasks"); other.ok() && *other)
            return Prepared{StoreStep::Foreign, foreign};
        // Table and index are made in the same transaction, so another connection sees both or
        // neither. The check above looks for the table alone and relies on this.
        const std::string script = db::schema::create_table_sql("tasks", db::schema::tasks_columns()) +
                                   "\nCREATE INDEX idx_tasks_key ON tasks (key);";
        if (auto r = conn.exec(script); !r.ok()) return Prepared{StoreStep::Failed, r.error()};
        return {};
    }();
    if (made.step != StoreStep::Ok) {
        (void)conn.exec("ROLLBACK");
        return made;
    }
    // A COMMIT that fails can leave the transaction open, so it is rolled back before the error is
    // returned.
    if (auto c = conn.exec("COMMIT"); !c.ok()) {
        (void)conn.exec("ROLLBACK");
        return Prepared{StoreStep::Failed, c.error()};
    }
    return {};
}

// Loads the rows of `st`. A row that does not read as a task (an unknown
// status, a NULL cascades) would block every load after it: it is logged and
// deleted, and the others are kept.
Result<std::vector<db::Task>, Error> store_load(db::sqlite::Connection& conn,
                                                const query::QResult<query::Statement>& st) {
    std::vector<db::Task> out;
    // Bad ids are only collected while stepping; the inner block ends the SELECT before the
    // deletes run on the same connection.
    std::vector<std::int64_t> bad;
    {
        VL_TRY_ASSIGN(db::sqlite::Statement stmt, db::fe::prepare(conn, st));
        while (true) {
            auto has = stmt.step();
            if (!has.ok()) return err(db::sql_error(has.error()));
            if (!*has) break;
            auto t = db::fe::row_to_task(stmt);
            if (t.ok()) {
                out.push_back(std::move(*t));
            } else {
                log::error(kStoreTarget, "Failed to read task",
                           {{"task_id", std::to_string(stmt.get_int64(0))}, {"error", t.error().log_debug()}});
                // Column 0 has to be the id in any statement passed here, as it decides which row
                // is deleted.
                bad.push_back(stmt.get_int64(0));
            }
        }
    }
    // A failed delete is ignored: the row is met again by the next load that selects it. Nothing
    // is selected in place of dropped rows, so the result can be shorter than what the statement
    // yielded.
    for (std::int64_t id : bad) (void)db::fe::execute(conn, query::delete_task(id));
    return out;
}

}  // namespace

Result<std::shared_ptr<SqliteTaskStore>, Error> SqliteTaskStore::open(platform::FileSystem& files, const stdfs::path& path) {
    log::info(kStoreTarget, "Start opening task store: " + path.string());
    // Passes on a failure to remove the files, which then ends open() in place of a second pass.
    auto given_up = [&](const db::sqlite::SqlError& e) -> Result<void, Error> {
        log::error(kStoreTarget, "Failed to open tasks db", {{"error", e.debug()}});
        return store_remove_files(files, path);
    };
    for (int attempt = 0;; ++attempt) {
        // Taken before connecting, because SQLite may itself create or change the -wal and -shm
        // once a connection uses the file.
        const db::database::FileLook look = db::database::look_at_store_file(files, path.string());
        auto conn = db::sqlite::Connection::open(path.string());
        if (!conn.ok()) {
            auto st = files.stat(path);
            // Opening also fails on a folder of that name; only a regular file may be unlinked.
            const bool is_file = st.ok() && st.value().is_regular();
            if (attempt == 0 && is_file && store_unreadable(conn.error())) {
                VL_TRY(given_up(conn.error()));
                continue;
            }
            return err(db::db_connect_error(conn.error().message()));
        }
        Prepared p = store_prepare(*conn, look);
        if (p.step == StoreStep::Ok) return std::make_shared<SqliteTaskStore>(std::move(*conn));
        // On the second pass both repair branches are skipped and the error is returned below, so
        // a file that stays bad cannot loop forever.
        if (p.step == StoreStep::Unreadable && attempt == 0) {
            // Closed before the files go, copying no WAL into the file.
            conn->skip_checkpoint_on_close();
            { auto drop = std::move(*conn); }
            VL_TRY(given_up(*p.error));
            continue;
        }
        if (p.step == StoreStep::Foreign && attempt == 0) {
            // The pair goes aside as it was, its pending tasks kept for a look.
            conn->skip_checkpoint_on_close();
            { auto drop = std::move(*conn); }
            VL_TRY_ASSIGN(const stdfs::path aside, db::database::set_aside_store_files(files, path));
            log::warn(kStoreTarget, "Task store set aside, a new one is made",
                      {{"file", path.string()}, {"moved_to", aside.string()}, {"error", p.error->text}});
            continue;
        }
        return err(db::sql_error(*p.error));
    }
}

// Callers must go on with the returned id, not task.id. With rows 1 and 2 under one key, inserting
// task 3 with KeepExisting writes nothing and returns 1; inserting task 9 with Replace deletes row
// 2, puts the new contents into row 1 and returns 1.
Result<std::int64_t, Error> SqliteTaskStore::insert(const db::Task& task, DuplicatePolicy policy,
                                                    const std::function<bool(std::int64_t)>& busy) {
    if (policy != DuplicatePolicy::Allow) {
        VL_TRY_ASSIGN(std::vector<db::Task> same, find_by_key(task.key));
        // A busy row is thereby neither returned, overwritten nor deleted. If all rows of the key
        // are busy, the list is empty and the task is inserted beside them.
        if (busy) std::erase_if(same, [&](const db::Task& t) { return busy(t.id); });
        if (!same.empty()) {
            if (policy == DuplicatePolicy::KeepExisting) return same.front().id;
            for (std::size_t i = 1; i < same.size(); ++i) {
                log::info(kStoreTarget, "Delete duplicated task",
                          {{"task_id", std::to_string(same[i].id)}, {"name", same[i].name}});
                // A duplicate that cannot be deleted is logged and left; the first row is still
                // updated.
                if (auto r = remove(same[i].id); !r.ok()) {
                    log::error(kStoreTarget, "Failed to delete task",
                               {{"task_id", std::to_string(same[i].id)}, {"error", r.error().log_debug()}});
                }
            }
            VL_TRY(db::fe::execute(conn_, query::update_task_row(same.front().id, task)));
            return same.front().id;
        }
    }
    VL_TRY(db::fe::execute(conn_, query::insert_task(task)));
    return task.id;
}

Result<void, Error> SqliteTaskStore::update_state(std::int64_t id, db::TaskState status, std::int32_t run_count,
                                                  const std::string& message, db::DateTime run_at) {
    // The count of changed rows is dropped, so success does not tell whether the id had a row.
    VL_TRY(db::fe::execute(conn_,
                           query::update_task_state(id, static_cast<std::int16_t>(status), run_count, message, run_at)));
    return {};
}

Result<void, Error> SqliteTaskStore::remove(std::int64_t id) {
    VL_TRY(db::fe::execute(conn_, query::delete_task(id)));
    return {};
}

Result<std::int64_t, Error> SqliteTaskStore::delete_suspended_before(db::DateTime cutoff) {
    VL_TRY_ASSIGN(int n, db::fe::execute(conn_, query::delete_suspended_tasks(cutoff)));
    return std::int64_t{n};
}

Result<std::int64_t, Error> SqliteTaskStore::make_due_at(db::DateTime after, db::DateTime to) {
    VL_TRY_ASSIGN(int n, db::fe::execute(conn_, query::update_tasks_due_after(after, to)));
    return std::int64_t{n};
}

// Empty when no row has the id, and also when the row did not parse, in which case store_load has
// tried to delete it.
Result<std::optional<db::Task>, Error> SqliteTaskStore::get(std::int64_t id) {
    VL_TRY_ASSIGN(std::vector<db::Task> rows, store_load(conn_, query::select_task_by_id(id)));
    if (rows.empty()) return std::optional<db::Task>();
    return std::optional<db::Task>(std::move(rows.front()));
}

Result<std::vector<db::Task>, Error> SqliteTaskStore::load_runnable(std::int64_t limit, db::DateTime now) {
    return store_load(conn_, query::select_runnable_tasks(now, limit));
}

Result<std::vector<db::Task>, Error> SqliteTaskStore::load_failed(std::int64_t limit, db::DateTime now) {
    return store_load(conn_, query::select_failed_tasks(now, limit));
}

Result<std::vector<db::Task>, Error> SqliteTaskStore::find_by_key(const std::string& key) {
    return store_load(conn_, query::select_tasks_by_key(key));
}

Result<std::vector<db::Task>, Error> SqliteTaskStore::load_named(const std::vector<std::string>& names) {
    return store_load(conn_, query::select_tasks_named(names));
}

Result<void, Error> SqliteTaskStore::remove_all(const std::vector<std::int64_t>& ids) {
    // Returns before taking the write lock when there is nothing to delete.
    if (ids.empty()) return {};
    if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r.ok()) return err(db::sql_error(r.error()));
    for (std::int64_t id : ids) {
        // One failure undoes the whole list: if the delete of 5 fails in {4, 5, 6}, row 4 is back
        // after the ROLLBACK and 6 is not tried.
        if (auto r = db::fe::execute(conn_, query::delete_task(id)); !r.ok()) {
            (void)conn_.exec("ROLLBACK");
            return err(std::move(r).error());
        }
    }
    if (auto r = conn_.exec("COMMIT"); !r.ok()) {
        (void)conn_.exec("ROLLBACK");
        return err(db::sql_error(r.error()));
    }
    return {};
}

Result<std::int64_t, Error> SqliteTaskStore::largest_id() {
    // max() over an empty table is NULL, which ifnull turns into 0.
    auto st = conn_.prepare("SELECT ifnull(max(id), 0) FROM tasks");
    if (!st.ok()) return err(db::sql_error(st.error()));
    auto row = st->step();
    if (!row.ok()) return err(db::sql_error(row.error()));
    return *row ? st->get_int64(0) : std::int64_t{0};
}

}  // namespace vellora::core::task::jobs
