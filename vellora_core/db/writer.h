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
// - Otherwise it runs on the writer's connection, in arrival order, inside the
//   open batch transaction and inside its own savepoint: on the writer thread,
//   or, for an unconfirmed operation sent while nothing is queued and nothing
//   runs, on the caller's own thread (no hand-off to pay for). On failure the savepoint is
//   rolled back, the events the operation appended are dropped, and the caller
//   receives the operation's own Error at once; the rest of the batch is
//   unaffected.
// - A confirmed operation (the default) is answered only once the transaction
//   holding it has committed: whatever a caller tells a client after it is
//   durable. A failed COMMIT rolls the transaction back and answers each
//   confirmed operation waiting on it with TransactionCommit, so no success is
//   ever given for work that did not commit. A queued operation (bulk work that
//   confirms nothing to anyone) is answered as soon as it has run.
// - An operation the writer never ran (it stopped first) gives ChannelRecv.
// - `events` is the transaction's list: append only; never remove or reorder
//   earlier entries. Events are published in order only after COMMIT succeeds.
// - An operation must not begin, commit or roll back transactions itself; it
//   may use nested savepoints of its own.
//
// Batching: a transaction is opened ("BEGIN IMMEDIATE", which waits for
// another connection's write lock up to the busy timeout; when it cannot be
// opened the operation fails with its error) before the first operation and
// committed as soon as the queue runs dry while a confirmed operation waits (a
// group commit: operations that arrive together share one COMMIT), otherwise
// after `idle_commit` without a message; always before the operation that would
// exceed `batch_limit`, on Commit and on Shutdown. Before each COMMIT the
// optional `commit_check` runs; once it reports the library's folder gone, the
// batch is rolled back and every later operation fails with its error.
//
// Hand-off: the caller blocks until its operation is answered, so the job (the
// operation, its result and a Completion) lives on the caller's stack and
// nothing is allocated per operation. A caller with many operations sends them
// linked together with one exchange and waits once (Database::execute_all), or
// streams them, waiting only when many are in flight (Database::Stream). Jobs go onto a lock-free list that the
// writer takes whole with one exchange; the writer is woken only when it
// sleeps, and a caller only when it has given up spinning. Neither side spins
// while the other last ran on its CPU: on a busy machine the two often share
// one, and spinning there only delays the thread being waited for. Waking a
// sleeping caller is left to callers that are awake (or to the writer once it
// has nothing queued), so the writer does not pay for the system call.
// An unconfirmed operation that finds the queue empty and the connection free
// skips all of that: its caller runs it under the writer's lock, and the
// thread only keeps the idle commit (it is told when a caller opened a
// transaction) and takes over as soon as something is queued.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/completion.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {

struct WriterOptions {
    std::chrono::milliseconds idle_commit{50};
    std::chrono::milliseconds idle_wake{1000};
    std::size_t batch_limit = 500;
    // Runs on the writer thread before each COMMIT: an error text when the
    // database may no longer be written (its library's folder is gone).
    std::function<std::optional<std::string>()> commit_check;
};

// When an operation is answered: after the COMMIT that holds it, or once it has run.
enum class Confirm { AfterCommit, WhenRun };

namespace detail {

// One message on the writer's queue; senders link it in, the writer unlinks it.
struct Node {
    enum class Kind { Job, Commit, Shutdown, EnableEvents, DisableEvents };
    explicit Node(Kind k) : kind(k) {}
    Node* next = nullptr;
    Kind kind;
    int cpu = -1;  // where the sender ran when it sent
    const void* from = nullptr;  // the sending thread (one mark per thread)
};

// One operation with its result, on the caller's stack until it is answered.
class alignas(64) Job : public Node {
public:
    Job() : Node(Kind::Job) {}
    bool confirm = true;  // answered only after its transaction committed
    // Its caller sleeps on it with more of its own work queued behind it: woken
    // at once rather than when the writer runs dry, so that it sends more.
    bool prompt = false;
    // Runs the operation and keeps its value; gives its error.
    virtual Result<void, Error> run(sqlite::Connection& conn, EventList* events) = 0;
    // Replaces the value with `e`.
    virtual void fail(Error e) = 0;
    // The operation either fails having written nothing or succeeds with one
    // write statement: it runs without a savepoint of its own, since SQLite
    // undoes a failed statement by itself.
    virtual bool one_write() const = 0;
    Completion done;

protected:
    virtual ~Job() = default;
};

// An operation that may keep its own answer: run_kept() runs it and gives its
// outcome, or nothing when it is not one of those; take_kept() then makes the
// value from what the operation holds (a created entry stays where it lies).
template <class F, class R>
concept KeepsAnswer = requires(F& f, sqlite::Connection& conn, EventList* events) {
    { f.run_kept(conn, events) } -> std::same_as<std::optional<Result<void, Error>>>;
    { f.take_kept() } -> std::same_as<Result<R, Error>>;
};

template <class R, class F>
class JobImpl final : public Job {
public:
    // The operation is kept in the job, so the writer finds it in the job's
    // own cache lines; its value then takes its place, so that a job touches
    // no more memory than the larger of the two.
    explicit JobImpl(F&& f) : f_(std::move(f)) {}
    ~JobImpl() override { clear(); }
    JobImpl(const JobImpl&) = delete;
    JobImpl& operator=(const JobImpl&) = delete;

    Result<void, Error> run(sqlite::Connection& conn, EventList* events) override {
        if constexpr (KeepsAnswer<F, R>) {
            if (std::optional<Result<void, Error>> kept = f_.run_kept(conn, events)) {
                if (kept->ok()) {
                    state_ = State::Kept;
                    return {};
                }
                answer_with(err(kept->error()));
                return std::move(*kept);
            }
        }
        Result<R, Error> r = f_(conn, events);
        answer_with(std::move(r));
        if (!value_.ok()) return err(value_.error());
        return {};
    }
    void fail(Error e) override { answer_with(err(std::move(e))); }
    bool one_write() const override {
        if constexpr (requires(const F& f) { f.one_write(); })
            return state_ == State::Pending && f_.one_write();
        else
            return false;
    }
    // The value once answered; ChannelRecv when the writer dropped the job unanswered.
    Result<R, Error> take() {
        if (state_ == State::Pending) return err(Error::channel_recv());
        if constexpr (KeepsAnswer<F, R>)
            if (state_ == State::Kept) return f_.take_kept();
        return std::move(value_);
    }

private:
    // Pending and Kept: the operation is there; Answered: the value.
    enum class State : unsigned char { Pending, Kept, Answered };

    void clear() {
        if (state_ == State::Answered)
            std::destroy_at(&value_);
        else
            std::destroy_at(&f_);
    }
    void answer_with(Result<R, Error>&& v) {
        clear();
        state_ = State::Answered;
        std::construct_at(&value_, std::move(v));
    }

    union {
        F f_;
        Result<R, Error> value_;
    };
    State state_ = State::Pending;
};

// A Commit request with its answer (the failure text, none on success).
struct CommitRequest : Node {
    CommitRequest() : Node(Kind::Commit) {}
    bool checkpoint = false;  // and then the WAL copied into the file, on the writer's own thread
    bool answered = false;
    std::optional<std::string> failure;
    Completion done;
};

}  // namespace detail

// Runs one operation inside its own savepoint on `conn` (none for one write,
// see Job::one_write). On failure the savepoint is rolled back and `events`
// (when given) is cut back to its length before the call.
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

    // Queues `job` (which must stay alive until job.done is set); Error::ChannelSend
    // when the writer has stopped.
    Result<void, Error> submit(detail::Job& job);
    // Queues `n` jobs in this order with one exchange (one wake-up of the writer).
    Result<void, Error> submit_all(detail::Job* const* jobs, std::size_t n);
    // Commits the open transaction now (Done at once when none is open).
    // Error::TransactionCommit "Transaction commit failed: ..." on failure.
    Result<void, Error> commit();
    // Commits, then copies the WAL into the file and empties it where no
    // reader is in it, waiting on nobody; run between writes, never beside one.
    Result<void, Error> commit_and_checkpoint();
    void enable_events();
    void disable_events();
    // The commit check run now, on the calling thread (none without a check).
    std::optional<std::string> folder_gone() const {
        return options_.commit_check ? options_.commit_check() : std::nullopt;
    }
    // Transactions lost so far (their COMMIT failed or the database rolled
    // them back), and operations refused because another connection held the
    // database locked past the busy wait: a caller that sees it move knows
    // some of its work is gone.
    std::uint64_t lost_commits() const { return lost_commits_.load(std::memory_order_acquire); }
    // Blocks until the writer has answered `job` (submitted before).
    void await(detail::Job& job);
    // The same without spinning first, for a caller that sent many operations
    // before it: they keep the writer busy for long, and spinning next to it
    // (often on the other half of its core) slows it. `job` should be prompt.
    void await_long(detail::Job& job);
    // Runs the `n` unconfirmed jobs in this order on the calling thread, as
    // the writer thread would, when nothing is queued and no one else is
    // running operations; false (nothing run) when they must be sent.
    bool run_here(detail::Job* const* jobs, std::size_t n);
    // The thread last waited for work on the caller's CPU: handing it jobs
    // there buys no overlap, the two only take turns on that CPU.
    bool waits_beside_caller() const {
        const int cpu = cpu_.load(std::memory_order_relaxed);
        return cpu >= 0 && cpu == current_cpu();
    }

private:
    enum class State { Idle, InTransaction, ShuttingDown };

    Writer(sqlite::Connection conn, std::optional<EventSender> sender, WriterOptions options);
    bool push(detail::Node* node) { return push_chain(node, node); }
    // Links the chain newest..oldest (linked through next) in front of the queue.
    bool push_chain(detail::Node* newest, detail::Node* oldest);
    // Waits until something is queued (true), `wait` has passed or a caller
    // that opened a transaction asks for the idle commit to be timed anew.
    bool wait_for_work(std::chrono::steady_clock::duration wait, bool spin_first, std::uint32_t seen_pokes);
    void poke();
    void relock(std::unique_lock<std::mutex>& lock);
    void loop();
    void handle(detail::Node* node);
    void run_job(detail::Job& job);
    Result<void, Error> begin();
    Result<void, Error> commit_now();
    Result<void, Error> send_commit(detail::CommitRequest& req);
    // On the writer's thread, no transaction open.
    void checkpoint_now();
    void answer_confirmed();
    void fail_confirmed(const Error& e);
    bool check_library();
    void publish();
    void drop_events(const char* why);
    void after_statement_check();
    void close_and_drop();
    void answer(detail::Job& job);
    void wake_sleepers();
    static void drop(detail::Node* node);

    // Shared with senders: a list of nodes, newest first; a mark node once the
    // writer has stopped taking messages.
    // Each on its own cache line: head_ changes with every message, the next
    // two are read by senders, the thread's own fields are read by it alone.
    alignas(64) std::atomic<detail::Node*> head_{nullptr};
    alignas(64) std::atomic<std::uint32_t> sleeping_{0};  // 1 while the writer sleeps or is about to
    std::atomic<std::uint32_t> pokes_{0};                  // counts callers' requests to time the commit anew
    // The thread serves several senders (it takes messages from more than
    // one thread, or spins for more): callers then send rather than run
    // their own operations.
    std::atomic<bool> serving_{false};
    std::atomic<int> cpu_{-1};
    // Answered jobs whose callers sleep: waking a thread costs microseconds, so
    // callers that were awake do it for the writer, or the writer once idle.
    alignas(64) std::atomic<detail::Node*> wakes_{nullptr};

    // Held by whoever runs operations: the thread while it handles its
    // queue, or a caller running its own (run_here). Everything below is
    // guarded by it.
    alignas(64) std::mutex run_mu_;
    std::atomic<std::uint64_t> lost_commits_{0};
    std::atomic<bool> panicked_{false};  // an operation a caller ran threw: the writer stops
    std::chrono::steady_clock::time_point last_run_{};
    sqlite::Connection conn_;
    std::optional<EventSender> sender_;
    WriterOptions options_;
    // Where the senders answered last ran: they are the likeliest to send next.
    std::array<int, 4> recent_cpus_{-1, -1, -1, -1};
    const void* last_from_ = nullptr;  // the sender of the message handled last
    std::size_t recent_next_ = 0;
    detail::Node* pending_ = nullptr;  // taken, not yet handled, oldest first
    // Confirmed jobs that ran in the open transaction, waiting for its COMMIT.
    detail::Job* confirmed_head_ = nullptr;
    detail::Job* confirmed_tail_ = nullptr;
    std::optional<Error> lost_;  // set once the library's folder is gone
    std::size_t count_ = 0;
    EventList events_;
    bool publish_events_ = true;
    State state_ = State::Idle;

    std::thread thread_;
};

}  // namespace vellora::core::db
