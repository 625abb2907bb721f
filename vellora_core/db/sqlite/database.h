// Database: the handle of a library's main.db. A pool of read connections plus
// the one writer thread; copies share both, and the writer stops when the last
// copy goes. Writes go through execute() (see writer.h for the operation seam),
// reads through with_connection() on the thread's attached connection or a
// pooled one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellora_core/db/event.h"
#include "vellora_core/db/kv_values.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/db/sqlite/pool.h"
#include "vellora_core/db/sqlite/writer.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {

class Flake;

struct DatabaseOptions {
    sqlite::PoolOptions pool;
    WriterOptions writer;
};

class Database {
public:
    // Opens or creates `path`. A new file gets the version-10 schema in one
    // transaction. Events of committed transactions go to `sender` (dropped
    // when absent).
    static Result<Database, Error> open(const std::string& path, std::optional<EventSender> sender,
                                        DatabaseOptions options = {});

    // Runs one write operation: on the thread's attached connection at once, or
    // on the writer thread. The caller blocks until its operation is answered:
    // by default after the COMMIT holding it (see writer.h), with
    // Confirm::WhenRun as soon as it has run (bulk work that confirms nothing).
    template <class R, class F>
    Result<R, Error> execute(F op, Confirm confirm = Confirm::AfterCommit) {
        detail::JobImpl<R, F> job(std::move(op));  // on this stack until answered
        if (sqlite::Connection* attached = attached_connection()) {
            auto r = run_in_savepoint(job, *attached, nullptr);
            if (!r.ok()) return err(std::move(r).error());
            return job.take();
        }
        job.confirm = confirm == Confirm::AfterCommit;
        VL_TRY(writer_->submit(job));
        writer_->await(job);
        return job.take();
    }

    // Runs every operation of `ops` in order, sent to the writer together and
    // waited for once; one result per operation. Each keeps its own savepoint
    // and error, as with execute().
    template <class R, class F>
    std::vector<Result<R, Error>> execute_all(std::vector<F> ops, Confirm confirm = Confirm::AfterCommit) {
        std::vector<Result<R, Error>> out;
        out.reserve(ops.size());
        if (ops.empty()) return out;
        using Job = detail::JobImpl<R, F>;
        std::unique_ptr<std::optional<Job>[]> jobs(new std::optional<Job>[ops.size()]);
        for (std::size_t i = 0; i < ops.size(); ++i) jobs[i].emplace(std::move(ops[i]));
        if (sqlite::Connection* attached = attached_connection()) {
            for (std::size_t i = 0; i < ops.size(); ++i) {
                auto r = run_in_savepoint(*jobs[i], *attached, nullptr);
                out.push_back(r.ok() ? jobs[i]->take() : Result<R, Error>(err(std::move(r).error())));
            }
            return out;
        }
        std::vector<detail::Job*> links(ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            jobs[i]->confirm = confirm == Confirm::AfterCommit;
            links[i] = &*jobs[i];
        }
        auto sent = writer_->submit_all(links.data(), links.size());
        if (!sent.ok()) {
            for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(err(sent.error()));
            return out;
        }
        // Answers come in sending order: once the last is in, the others are too.
        for (std::size_t i = ops.size(); i-- > 0;) writer_->await(*jobs[i]);
        for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(jobs[i]->take());
        return out;
    }

    Result<void, Error> commit();
    // Places a LogFlag marker among the batch's events; gives 1.
    Result<std::int64_t, Error> log_flag(const std::string& name, std::int64_t value);
    void disable_events();
    void enable_events();

    // The calling thread's connection slot.
    Result<void, Error> attach_connection();
    void detach_connection();

    // Runs `f(sqlite::Connection&) -> Result<T, Error>` on the thread's attached
    // connection, or on a pooled one held for this call only.
    template <class T, class F>
    Result<T, Error> with_connection(F&& f) {
        VL_TRY_ASSIGN(ReadGuard guard, borrow_for_read());
        return f(guard.conn());
    }

    // Attach, commit what is queued, run `step` on the attached connection,
    // detach (one step of importing a remote library).
    template <class T, class F>
    Result<T, Error> run_attached(F&& step) {
        VL_TRY(attach_connection());
        auto c = commit();
        if (!c.ok()) {
            detach_connection();
            return err(std::move(c).error());
        }
        auto r = with_connection<T>(std::forward<F>(step));
        detach_connection();
        return r;
    }

    // Key-value reads: none when absent, Error::Json for another form.
    Result<std::optional<std::string>, Error> get_kv_text(const std::string& key);
    Result<std::optional<std::uint32_t>, Error> get_kv_u32(const std::string& key);
    Result<std::optional<std::int64_t>, Error> get_kv_i64(const std::string& key);
    Result<std::optional<bool>, Error> get_kv_bool(const std::string& key);
    Result<std::optional<Time>, Error> get_kv_time(const std::string& key);
    Result<std::optional<ShutdownStatus>, Error> get_kv_shutdown_status(const std::string& key);
    Result<std::optional<ImportStatus>, Error> get_kv_import_status(const std::string& key);

    // Tag reads.
    Result<std::vector<Tag>, Error> load_all_tags();
    Result<std::vector<Tag>, Error> load_tags_by_ids(const std::vector<std::int64_t>& ids);
    Result<std::vector<Tag>, Error> find_tags_by_name(const std::string& name);
    Result<std::vector<TagGroup>, Error> load_all_tag_groups();
    // Creates (or overwrites) a tag through the writer.
    Result<Tag, Error> create_tag(const Tag& tag);

    // Brings the schema to version 10 on the attached-or-pooled connection.
    Result<void, Error> upgrade(std::shared_ptr<Flake> flake);

    const std::string& path() const;
    sqlite::Pool& pool() const { return *pool_; }
    // The writer's commit check run now (none when there is no check or all is
    // in place): the error text once the library's folder is gone.
    std::optional<std::string> folder_gone() const;

private:
    class ReadGuard {
    public:
        ReadGuard(sqlite::Connection* attached, std::optional<sqlite::Pool::Lease> lease, int* readers);
        ReadGuard(ReadGuard&& other) noexcept;
        ReadGuard(const ReadGuard&) = delete;
        ~ReadGuard();
        sqlite::Connection& conn() { return attached_ ? *attached_ : lease_->conn(); }

    private:
        sqlite::Connection* attached_;
        std::optional<sqlite::Pool::Lease> lease_;
        int* readers_;
    };

    Database() = default;
    sqlite::Connection* attached_connection() const;
    Result<ReadGuard, Error> borrow_for_read() const;

    std::shared_ptr<sqlite::Pool> pool_;
    std::shared_ptr<Writer> writer_;
    std::shared_ptr<const std::string> path_;
};

}  // namespace vellora::core::db
