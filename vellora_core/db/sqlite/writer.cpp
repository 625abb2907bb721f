/*
 * Runs write jobs one after another on a single thread that uses one SQLite connection, gathering
 * many into one transaction. submit and send_control queue messages under mu_; loop takes them in
 * order, run_job runs each job in a savepoint, and commit_now ends the transaction and then
 * publishes its events. A job is answered before that commit, so a caller that needs its work to
 * be durable must call commit afterwards. state_, count_ and events_ are used here by the worker
 * thread alone and need no lock.
 */
#include "vellora_core/db/sqlite/writer.h"

#include <thread>

#include <exception>

#include "base/log.h"
#include "base/thread_name.h"
#include "vellora_core/db/errors.h"

namespace vellora::core::db {

namespace {
constexpr const char* kTarget = "vellora_core::db::sqlite::database";
constexpr const char* kOpSavepoint = "vl_op";
}  // namespace

Result<void, Error> run_in_savepoint(detail::Job& job, sqlite::Connection& conn, EventList* events) {
    // Events from mark on are this job's. If five were waiting and the job adds two before
    // failing, the list is cut back to five and the earlier jobs' events stay.
    std::size_t mark = events ? events->size() : 0;
    auto sp = sqlite::Savepoint::begin(conn, kOpSavepoint);
    if (!sp.ok()) return err(sql_error(sp.error()));
    Result<void, Error> r = job.run(conn, events);
    if (r.ok()) {
        auto rel = sp->release();
        if (rel.ok()) return {};
        // A failed release is handled as a failed job: its changes and events are both undone
        // below.
        r = err(sql_error(rel.error()));
    }
    (void)sp->rollback();
    if (events && events->size() > mark) events->resize(mark);
    return r;
}

Writer::Writer(sqlite::Connection conn, std::optional<EventSender> sender, WriterOptions options)
    : conn_(std::move(conn)), sender_(std::move(sender)), options_(options) {}

Result<std::unique_ptr<Writer>, Error> Writer::start(sqlite::Connection conn,
                                                     std::optional<EventSender> sender,
                                                     WriterOptions options) {
    log::info(kTarget, "Starting database worker ...");
    std::unique_ptr<Writer> w(new Writer(std::move(conn), std::move(sender), options));
    try {
        // The raw pointer stays valid because the Writer sits on the heap and its destructor joins
        // the thread.
        w->thread_ = std::thread([raw = w.get()] {
            thread::set_current_name("database worker");
            try {
                raw->loop();
            } catch (const std::exception& e) {
                log::error("vellora_core::util::panic",
                           std::string("Thread 'database worker' panicked at '") + e.what() + "'");
            } catch (...) {
                log::error("vellora_core::util::panic",
                           "Thread 'database worker' panicked at '<cause unknown>'");
            }
            // Setting the flag and emptying the queue under one lock means no message can slip in
            // afterwards: senders check stopped_ under the same lock.
            std::lock_guard lock(raw->mu_);
            raw->stopped_ = true;
            raw->queue_.clear();  // pending callers see their reply channel close
        });
    } catch (const std::system_error& e) {
        return err(Error::from_io(e.code()));
    }
    return w;
}

Writer::~Writer() {
    // Shutdown queues behind the jobs already sent, so these still run before the thread ends.
    send_control({Control::Shutdown, nullptr});
    if (thread_.joinable()) thread_.join();
}

// Success means only that the job is queued; its result comes through the job's own answer or
// fail.
Result<void, Error> Writer::submit(std::unique_ptr<detail::Job> job) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return err(Error::make(ErrorKind::ChannelSend));
        queue_.emplace_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_one();
    return {};
}

void Writer::send_control(ControlMsg msg) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;  // a failed send is ignored
        queue_.emplace_back(std::move(msg));
        queued_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_one();
}

// Must not be called from inside a job: the worker would wait for a reply that only it can give.
Result<void, Error> Writer::commit() {
    auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
    auto fut = reply->get_future();
    send_control({Control::Commit, reply});
    // Only the queued message may own the promise now. If it is dropped unanswered, the promise
    // dies with it and the get below throws; a copy kept here would leave this wait without end.
    reply.reset();
    std::optional<std::string> failure;
    try {
        failure = fut.get();
    } catch (const std::future_error&) {
        return err(Error::channel_recv());
    }
    if (failure) return err(Error::with_text(ErrorKind::TransactionCommit, "Transaction commit failed: " + *failure));
    return {};
}

void Writer::enable_events() { send_control({Control::EnableEvents, nullptr}); }
void Writer::disable_events() { send_control({Control::DisableEvents, nullptr}); }

void Writer::loop() {
    // Everything queued is taken under one lock and run in order, so senders
    // that keep the queue full cost one lock round per batch, not per operation.
    std::deque<Message> batch;
    while (state_ != State::ShuttingDown) {
        if (batch.empty()) {
            // Inside a transaction the next operation usually follows within
            // microseconds (its sender just got its reply): look for it briefly
            // before sleeping, which saves two thread wake-ups per operation.
            if (state_ == State::InTransaction) {
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
            }
            auto wait = state_ == State::InTransaction ? options_.idle_commit : options_.idle_wake;
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, wait, [&] { return !queue_.empty(); });
            // batch is empty here, so the swap leaves queue_ empty, which agrees with the zero
            // stored next. Senders count up under the same lock, so no message is missed.
            batch.swap(queue_);
            queued_.store(0, std::memory_order_relaxed);
        }
        if (batch.empty()) {
            (void)commit_now();  // logged inside; retried at the next commit point
            continue;
        }
        Message msg = std::move(batch.front());
        batch.pop_front();
        if (auto* ctl = std::get_if<ControlMsg>(&msg)) {
            handle_control(*ctl);
            continue;
        }
        run_job(*std::get<std::unique_ptr<detail::Job>>(msg));
    }
    // Operations taken after Shutdown are dropped: their callers see the reply channel close.
    batch.clear();
    log::info(kTarget, "Transaction Manager shutting down ...");
}

void Writer::handle_control(ControlMsg& ctl) {
    switch (ctl.kind) {
        case Control::Shutdown: {
            (void)commit_now();
            state_ = State::ShuttingDown;
            break;
        }
        case Control::Commit: {
            auto r = commit_now();
            if (r.ok()) {
                ctl.reply->set_value(std::nullopt);
            } else {
                ctl.reply->set_value(r.error().message());
            }
            break;
        }
        case Control::EnableEvents: publish_events_ = true; break;
        case Control::DisableEvents: publish_events_ = false; break;
    }
}

void Writer::run_job(detail::Job& job) {
    // Checked before the job runs: with a batch_limit of 100, the 101st job first commits the
    // hundred before it. If that commit fails with the transaction still open, the job joins it.
    if (state_ == State::InTransaction && count_ >= options_.batch_limit) (void)commit_now();
    if (state_ == State::Idle) begin();

    // If BEGIN failed, the state is still Idle and the savepoint is the outermost one; SQLite then
    // commits when it is released.
    Result<void, Error> r = run_in_savepoint(job, conn_, &events_);
    ++count_;
    if (r.ok()) {
        job.answer();
    } else {
        log::error(kTarget, "Transaction failed", {{"error", r.error().message()}});
        job.fail(std::move(r).error());
    }
    after_statement_check();
    if (state_ == State::Idle) publish();  // ran in autocommit: already durable
}

void Writer::begin() {
    auto r = conn_.exec("BEGIN");
    if (!r.ok()) {
        log::error(kTarget, "Failed to begin transaction", {{"error", sql_error(r.error()).message()}});
        return;
    }
    state_ = State::InTransaction;
}

// SQLite may end a transaction on its own (for example on SQLITE_FULL or an
// I/O error); then the batch's work is gone and so must be its events.
void Writer::after_statement_check() {
    if (state_ == State::InTransaction && !conn_.in_transaction()) {
        log::error(kTarget, "Transaction rolled back by the database");
        drop_events("rolled back");
        state_ = State::Idle;
        count_ = 0;
    }
}

Result<void, Error> Writer::commit_now() {
    if (state_ != State::InTransaction) return {};
    log::debug(kTarget, "Committing transaction", {{"transactions", static_cast<std::uint64_t>(count_)}});
    auto r = conn_.exec("COMMIT");
    if (!r.ok()) {
        Error e = sql_error(r.error());
        log::error(kTarget, "Failed to commit transaction: " + e.message());
        // When SQLite still has the transaction open, as after SQLITE_BUSY, the state, count and
        // events are kept so that a later commit can try again.
        if (!conn_.in_transaction()) {
            drop_events("rolled back at commit");
            state_ = State::Idle;
            count_ = 0;
        }
        return err(std::move(e));
    }
    state_ = State::Idle;
    count_ = 0;
    publish();
    return {};
}

void Writer::publish() {
    if (events_.empty()) return;
    EventList out;
    // Emptied before the check below, so events are discarded, not piled up, while publishing is
    // off. The flag counts at commit time: events made before EnableEvents in the same transaction
    // are still sent.
    out.swap(events_);
    if (!publish_events_ || !sender_) return;
    for (auto& ev : out) (void)(*sender_)(std::move(ev));
}

void Writer::drop_events(const char* why) {
    if (!events_.empty())
        log::error(kTarget, "Dropping change events of a lost transaction",
                   {{"count", static_cast<std::uint64_t>(events_.size())}, {"reason", why}});
    events_.clear();
}

}  // namespace vellora::core::db
