// The writer of the main database: one thread, "database worker", owns its own
// connection and runs every write in batched transactions.
//
// The seam for store operations
// -----------------------------
// The writer does not know the store's operation kinds. An operation is any
// callable
//
//     Result<R, Error> op(sqlite::Connection& conn, EventList* events)
//
// handed to `Database::execute<R>(op)` (database.h). The store's tagged union
// (SqlOp -> SqlReply) plugs in as
//
//     db.execute<SqlReply>([op = std::move(op)](auto& conn, EventList* ev) { return op.execute(conn, ev); });
//
// Guarantees for each operation:
// - On a thread with an attached connection it runs at once on that connection
//   with `events == nullptr` (its events are dropped), inside its own savepoint.
// - Otherwise it runs on the writer thread, in arrival order, inside the open
//   batch transaction and inside its own savepoint. On success the savepoint is
//   released and the value goes back through a one-shot reply right away (before
//   the COMMIT). On failure the savepoint is rolled back, the events the
//   operation appended are dropped, and the caller receives the operation's
//   own Error; the rest of the batch is unaffected.
// - `events` is the transaction's list: append only; never remove or reorder
//   earlier entries. Events are published in order only after COMMIT succeeds.
// - An operation must not begin, commit or roll back transactions itself; it
//   may use nested savepoints of its own.
//
// Batching: a transaction is opened ("BEGIN") before the first operation and
// committed after `idle_commit` without a message, before the operation that
// would exceed `batch_limit`, on Commit and on Shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "vellora_core/db/event.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {

struct WriterOptions {
    std::chrono::milliseconds idle_commit{50};
    std::chrono::milliseconds idle_wake{1000};
    std::size_t batch_limit = 500;
};

namespace detail {

// One operation with its one-shot reply, type-erased for the writer's queue.
class Job {
public:
    virtual ~Job() = default;
    // Runs the operation; the value is kept until answer().
    virtual Result<void, Error> run(sqlite::Connection& conn, EventList* events) = 0;
    virtual void answer() = 0;
    virtual void fail(Error e) = 0;
};

template <class R, class F>
class JobImpl final : public Job {
public:
    explicit JobImpl(F f) : f_(std::move(f)) {}
    std::future<Result<R, Error>> future() { return promise_.get_future(); }

    Result<void, Error> run(sqlite::Connection& conn, EventList* events) override {
        value_.emplace(f_(conn, events));
        if (!value_->ok()) return err(value_->error());
        return {};
    }
    void answer() override {
        if (value_) promise_.set_value(std::move(*value_));
        value_.reset();
    }
    void fail(Error e) override { promise_.set_value(err(std::move(e))); }

private:
    F f_;
    std::promise<Result<R, Error>> promise_;
    std::optional<Result<R, Error>> value_;
};

// The writer answers most operations within microseconds: poll for the reply
// briefly before blocking, so the caller is not put to sleep and woken again.
template <class T>
void await_briefly(std::future<T>& fut) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

}  // namespace detail

// Runs one operation inside its own savepoint on `conn`. On failure the
// savepoint is rolled back and `events` (when given) is cut back to its length
// before the call.
Result<void, Error> run_in_savepoint(detail::Job& job, sqlite::Connection& conn, EventList* events);

class Writer {
public:
    // Starts the thread "database worker" on `conn`. Logs "Starting database worker ...".
    static Result<std::unique_ptr<Writer>, Error> start(sqlite::Connection conn,
                                                        std::optional<EventSender> sender,
                                                        WriterOptions options = {});
    // Sends Shutdown and joins: the open transaction is committed first.
    ~Writer();
    Writer(const Writer&) = delete;

    // Queues an operation; Error::ChannelSend when the writer has stopped.
    Result<void, Error> submit(std::unique_ptr<detail::Job> job);
    // Commits the open transaction now (Done at once when none is open).
    // Error::TransactionCommit "Transaction commit failed: ..." on failure.
    Result<void, Error> commit();
    void enable_events();
    void disable_events();

private:
    enum class Control { Shutdown, Commit, EnableEvents, DisableEvents };
    struct ControlMsg {
        Control kind;
        std::shared_ptr<std::promise<std::optional<std::string>>> reply;  // Commit only
    };
    using Message = std::variant<std::unique_ptr<detail::Job>, ControlMsg>;
    enum class State { Idle, InTransaction, ShuttingDown };

    Writer(sqlite::Connection conn, std::optional<EventSender> sender, WriterOptions options);
    void send_control(ControlMsg msg);
    void loop();
    void handle_control(ControlMsg& ctl);
    void run_job(detail::Job& job);
    void begin();
    Result<void, Error> commit_now();
    void publish();
    void drop_events(const char* why);
    void after_statement_check();

    // shared with callers
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    std::atomic<std::size_t> queued_{0};  // messages in queue_, read without the lock
    bool stopped_ = false;

    // owned by the thread
    sqlite::Connection conn_;
    std::optional<EventSender> sender_;
    WriterOptions options_;
    std::size_t count_ = 0;
    EventList events_;
    bool publish_events_ = true;
    State state_ = State::Idle;

    std::thread thread_;
};

}  // namespace vellora::core::db
