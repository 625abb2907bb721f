// Database: the handle of a library's main.db. A pool of read connections plus
// the one writer thread; copies share both, and the writer stops when the last
// copy goes. Writes go through execute() (see writer.h for the operation seam),
// reads through with_connection() on the thread's attached connection or a
// pooled one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/kv_values.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/db/sqlite/pool.h"
#include "vellora_core/db/writer.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {

class Flake;

struct DatabaseOptions {
    sqlite::PoolOptions pool;
    WriterOptions writer;
    // Called once the file is there (before a new one gets its schema), on
    // the opening thread: what must never lie beside a missing file waits for it.
    std::function<void()> file_ready;
};

class Database {
public:
    // Opens or creates `path`. A new file gets the version-10 schema in one
    // transaction. Events of committed transactions go to `sender` (dropped
    // when absent). `files` tells a new file and makes its folder.
    static Result<Database, Error> open(platform::FileSystem& files, const std::string& path,
                                        std::optional<EventSender> sender, DatabaseOptions options = {});

    // Runs one write operation: on the thread's attached connection at once, or
    // on the writer's (see writer.h for where). The caller blocks until its operation is answered:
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
        if (!job.confirm) {
            detail::Job* one = &job;
            if (writer_->run_here(&one, 1)) return job.take();
        }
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
        if (confirm == Confirm::WhenRun && writer_->run_here(links.data(), links.size())) {
            for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(jobs[i]->take());
            return out;
        }
        jobs[ops.size() - 1]->prompt = true;  // the one this caller sleeps on
        auto sent = writer_->submit_all(links.data(), links.size());
        if (!sent.ok()) {
            for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(err(sent.error()));
            return out;
        }
        // Answers come in sending order: once the last is in, the others are too.
        if (ops.size() > kLongBatch) writer_->await_long(*jobs[ops.size() - 1]);
        for (std::size_t i = ops.size(); i-- > 0;) writer_->await(*jobs[i]);
        for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(jobs[i]->take());
        return out;
    }

    template <class R, class F>
    class Stream;
    // More operations than this sent at once keep the writer busy for long:
    // their sender sleeps at once rather than spinning while it waits.
    static constexpr std::size_t kLongBatch = 32;

    Result<void, Error> commit();
    // Commits, then copies what is committed into the file and empties the
    // WAL where nobody reads in it, waiting on nobody: at a clean stop the
    // file alone holds the library, though connections of threads that
    // outlive the stop stay open until the process ends.
    Result<void, Error> checkpoint_for_stop();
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

    // Brings the schema to version 10 on the attached-or-pooled connection.
    Result<void, Error> upgrade(std::shared_ptr<Flake> flake);
    // The largest id in the tables whose ids the generator makes (entries,
    // folders, tags, tag groups), any device's; 0 when none. Index seeks
    // only, so as quick for a large library as for an empty one.
    Result<std::int64_t, Error> largest_made_id();

    const std::string& path() const;
    sqlite::Pool& pool() const { return *pool_; }
    // Whether a read may be split over several pooled connections, each then
    // seeing what is committed: not on a thread with its own attached
    // connection (which may hold what it has not committed), nor in a shared
    // in-memory database (no snapshots of its own per connection).
    bool reads_in_parallel() const;
    // The writer's commit check run now (none when there is no check or all is
    // in place): the error text once the library's folder is gone.
    std::optional<std::string> folder_gone() const;
    // Transactions lost so far (a failed COMMIT, say on a full disk), and
    // writes refused because another connection kept the file locked.
    std::uint64_t lost_commits() const;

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
    // True until the file reads as a library's; its connections meanwhile
    // close without copying the WAL into it.
    std::shared_ptr<std::atomic<bool>> unproven_;
};

// Operations of one kind sent one after another without waiting for each:
// each send goes to the writer (in small groups while it has plenty of them
// queued, so that an operation waits at most for the next few sends, or
// finish()) and the sender carries on, until
// `window` operations are in flight; then it waits for the older half. The
// results come back in sending order, to `on_result` on the sending thread,
// from send() or finish(). Each operation keeps its own savepoint, error and
// events, and confirmed ones are answered after their COMMIT, as with
// execute(). On a thread with an attached connection each runs at once; an
// unconfirmed one also runs at once, on the sending thread, while nothing of
// the stream is in flight and the writer idles on the sender's CPU.
template <class R, class F>
class Database::Stream {
public:
    // Handed over by reference: a result taken by value would be moved once
    // more on its way through std::function.
    using OnResult = std::function<void(Result<R, Error>&&)>;

    Stream(Database& db, OnResult on_result, Confirm confirm = Confirm::AfterCommit, std::size_t window = 1024)
        : db_(db),
          on_result_(std::move(on_result)),
          confirm_(confirm),
          window_(window < 2 ? 2 : window & ~std::size_t{1}),
          slots_(new std::optional<Job>[window_]) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Waits for what is still in flight (its results are delivered too).
    ~Stream() { finish(); }

    void send(F op) {
        if (sqlite::Connection* attached = db_.attached_connection()) {
            finish();
            Job job(std::move(op));
            auto r = run_in_savepoint(job, *attached, nullptr);
            on_result_(r.ok() ? job.take() : Result<R, Error>(err(std::move(r).error())));
            return;
        }
        // Full: wait for the oldest operations up to the one the writer wakes us for.
        if (sent_ - delivered_ == window_) deliver(window_ / 2 - delivered_ % (window_ / 2));
        const bool unconfirmed = confirm_ == Confirm::WhenRun;
        // All we sent has run (answers come in sending order): take the
        // results now, so that the next may run here.
        if (unconfirmed && sent_ != delivered_ && unsent_count_ == 0 && slots_[(sent_ - 1) % window_]->done.is_set())
            deliver(sent_ - delivered_);
        std::optional<Job>& slot = slots_[sent_ % window_];
        slot.emplace(std::move(op));
        slot->confirm = !unconfirmed;
        // Nothing of ours in flight and the writer idle beside us: run it here
        // as execute() does, in the same slot each time, rather than make the
        // two threads take turns on this CPU with a window of jobs between them.
        if (unconfirmed && sent_ == delivered_ && db_.writer_->waits_beside_caller()) {
            detail::Job* one = &*slot;
            if (db_.writer_->run_here(&one, 1)) {
                Result<R, Error> r = slot->take();
                slot.reset();
                on_result_(std::move(r));
                return;
            }
        }
        // The sender sleeps on the last of each half when the window is full.
        slot->prompt = sent_ % (window_ / 2) == window_ / 2 - 1;
        ++sent_;
        unsent_[unsent_count_++] = &*slot;
        // Sent in small groups while the writer has plenty of ours queued
        // (one exchange each, fewer fights over the queue between senders),
        // at once while it may run dry.
        if (unsent_count_ == kGroup || sent_ - unsent_count_ - delivered_ < 4 * kGroup) flush();
    }

    // Waits for every operation sent and delivers the results not yet given.
    void finish() {
        if (sent_ > delivered_) deliver(sent_ - delivered_);
    }

private:
    using Job = detail::JobImpl<R, F>;

    // Delivers the oldest `n` results, waiting first on the last of them: the
    // writer runs them in order, so the others are then answered or nearly.
    void deliver(std::size_t n) {
        flush();
        db_.writer_->await_long(*slots_[(delivered_ + n - 1) % window_]);
        for (std::size_t i = 0; i < n; ++i) {
            std::optional<Job>& slot = slots_[delivered_ % window_];
            db_.writer_->await(*slot);
            Result<R, Error> r = slot->take();
            slot.reset();
            ++delivered_;
            on_result_(std::move(r));
        }
    }

    void flush() {
        if (unsent_count_ == 0) return;
        auto sent = db_.writer_->submit_all(unsent_.data(), unsent_count_);
        if (!sent.ok())
            for (std::size_t i = 0; i < unsent_count_; ++i) {
                unsent_[i]->fail(sent.error());
                unsent_[i]->done.set();
            }
        unsent_count_ = 0;
    }

    static constexpr std::size_t kGroup = 16;
    Database& db_;
    OnResult on_result_;
    Confirm confirm_;
    std::size_t window_;
    std::unique_ptr<std::optional<Job>[]> slots_;
    std::size_t sent_ = 0;
    std::size_t delivered_ = 0;
    std::array<detail::Job*, kGroup> unsent_{};  // taken in, not yet handed to the writer
    std::size_t unsent_count_ = 0;
};

}  // namespace vellora::core::db
