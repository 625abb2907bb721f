#include "vellora_core/db/writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"
#include "vellora_core/db/errors.h"

namespace vellora::core::db {

namespace {
constexpr const char* kWriterTarget = "vellora_core::db::sqlite::database";
constexpr const char* kOpSavepoint = "vl_op";

// Marks the queue of a writer that takes no more messages.
detail::Node* closed_mark() {
    static detail::Node mark(detail::Node::Kind::Shutdown);
    return &mark;
}

// How long the writer looks for the next message, and a caller for its
// answer, before sleeping. The next operation usually follows within
// microseconds, while a sleep costs a wake-up call of several microseconds
// and, on a busy machine, a long wait for a CPU afterwards.
constexpr auto kWriterSpin = std::chrono::microseconds(500);
constexpr auto kCallerSpin = std::chrono::microseconds(200);

// BEGIN and COMMIT come once per batch: prepared once, not parsed each time.
sqlite::SqlResult<void> run_statement(sqlite::Connection& conn, const char* sql) {
    auto st = conn.prepare(sql);
    if (!st.ok()) return err(std::move(st).error());
    auto n = st->execute();
    if (!n.ok()) return err(std::move(n).error());
    return {};
}

// Reverses a newest-first list into arrival order.
detail::Node* oldest_first(detail::Node* n) {
    detail::Node* out = nullptr;
    while (n) {
        detail::Node* next = n->next;
        n->next = out;
        out = n;
        n = next;
    }
    return out;
}
}  // namespace

Result<void, Error> run_in_savepoint(detail::Job& job, sqlite::Connection& conn, EventList* events) {
    std::size_t mark = events ? events->size() : 0;
    if (job.one_write()) {
        Result<void, Error> r = job.run(conn, events);
        if (!r.ok() && events && events->size() > mark) events->resize(mark);
        return r;
    }
    auto sp = sqlite::Savepoint::begin(conn, kOpSavepoint);
    if (!sp.ok()) return err(sql_error(sp.error()));
    Result<void, Error> r = job.run(conn, events);
    if (r.ok()) {
        auto rel = sp->release();
        if (rel.ok()) return {};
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
    log::info(kWriterTarget, "Starting database worker ...");
    std::unique_ptr<Writer> w(new Writer(std::move(conn), std::move(sender), options));
    try {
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
            raw->close_and_drop();  // pending callers see their reply channel close
        });
    } catch (const std::system_error& e) {
        return err(Error::from_io(e.code()));
    }
    return w;
}

Writer::~Writer() {
    detail::Node shutdown(detail::Node::Kind::Shutdown);
    (void)push(&shutdown);  // refused when the thread has already stopped
    if (thread_.joinable()) thread_.join();
}

bool Writer::push_chain(detail::Node* newest, detail::Node* oldest) {
    static thread_local const char sender_mark = 0;
    newest->cpu = current_cpu();
    newest->from = &sender_mark;
    detail::Node* head = head_.load(std::memory_order_relaxed);
    do {
        if (head == closed_mark()) return false;
        oldest->next = head;
    } while (!head_.compare_exchange_weak(head, newest, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Pairs with the writer's store of sleeping_ before its last look at head_:
    // either it sees this node or we see it asleep.
    // The first sender to see it asleep clears the word and wakes it; a writer
    // about to sleep then finds the word changed and does not.
    if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0)
        wake_one(sleeping_);
    return true;
}

Result<void, Error> Writer::submit(detail::Job& job) {
    if (!push(&job)) return err(Error::make(ErrorKind::ChannelSend));
    return {};
}

Result<void, Error> Writer::submit_all(detail::Job* const* jobs, std::size_t n) {
    if (n == 0) return {};
    // The queue is newest first: each job points at the one sent before it.
    for (std::size_t i = n - 1; i > 0; --i) jobs[i]->next = jobs[i - 1];
    if (!push_chain(jobs[n - 1], jobs[0])) return err(Error::make(ErrorKind::ChannelSend));
    return {};
}

void Writer::await(detail::Job& job) {
    // Waking sleeping callers is the writer's chore; done here, with our own
    // operation already queued, it costs neither the writer nor us any time.
    wake_sleepers();
    job.done.wait(kCallerSpin, &cpu_);
}

void Writer::await_long(detail::Job& job) {
    wake_sleepers();
    job.done.wait(std::chrono::nanoseconds::zero());
}

void Writer::answer(detail::Job& job) {
    const bool prompt = job.prompt;  // read first: once set, the job may be gone
    if (!job.done.set_deferred()) return;
    if (prompt) {
        job.done.wake();
        return;
    }
    detail::Node* head = wakes_.load(std::memory_order_relaxed);
    do {
        job.next = head;
    } while (!wakes_.compare_exchange_weak(head, &job, std::memory_order_release, std::memory_order_relaxed));
}

void Writer::wake_sleepers() {
    if (wakes_.load(std::memory_order_relaxed) == nullptr) return;
    detail::Node* n = wakes_.exchange(nullptr, std::memory_order_acquire);
    while (n) {
        detail::Node* next = n->next;  // read first: a woken job may be gone at once
        static_cast<detail::Job*>(n)->done.wake();
        n = next;
    }
}

Result<void, Error> Writer::commit() {
    detail::CommitRequest req;
    return send_commit(req);
}

Result<void, Error> Writer::commit_and_checkpoint() {
    detail::CommitRequest req;
    req.checkpoint = true;
    return send_commit(req);
}

Result<void, Error> Writer::send_commit(detail::CommitRequest& req) {
    if (!push(&req)) return err(Error::channel_recv());
    req.done.wait();
    if (!req.answered) return err(Error::channel_recv());
    if (req.failure)
        return err(Error::with_text(ErrorKind::TransactionCommit, "Transaction commit failed: " + *req.failure));
    return {};
}

void Writer::checkpoint_now() {
    sqlite3* db = conn_.raw();
    if (!db || !sqlite3_get_autocommit(db)) return;
    int wait_ms = 0;
    if (auto st = conn_.prepare("PRAGMA busy_timeout"); st.ok()) {
        if (auto row = st->step(); row.ok() && *row) wait_ms = static_cast<int>(st->get_int64(0));
    }
    // Blocked by a reader, it copies what it can and leaves the WAL as it is.
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, wait_ms);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        log::warn(kWriterTarget, "Failed to copy the database's journal into its file",
                  {{"error", conn_.last_error(rc).message()}});
}

void Writer::enable_events() {
    auto node = std::make_unique<detail::Node>(detail::Node::Kind::EnableEvents);
    if (push(node.get())) node.release();  // a failed send is ignored
}

void Writer::disable_events() {
    auto node = std::make_unique<detail::Node>(detail::Node::Kind::DisableEvents);
    if (push(node.get())) node.release();
}

bool Writer::wait_for_work(std::chrono::steady_clock::duration wait, bool spin_first, std::uint32_t seen_pokes) {
    const int cpu = current_cpu();
    if (cpu != cpu_.load(std::memory_order_relaxed)) cpu_.store(cpu, std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) != nullptr) return true;
    wake_sleepers();  // nothing queued: maybe because its senders wait to be woken
    // Spinning while every sender we wait for shares our CPU only keeps them
    // from sending; and after a wake-up without a message (a caller ran its
    // own operations) there is no sender to wait for.
    bool spin = spin_first && cpu < 0;
    for (int c : recent_cpus_) spin = spin || (spin_first && c != cpu);
    const auto spin_until = std::chrono::steady_clock::now() + kWriterSpin;
    for (unsigned i = 1; spin; ++i) {
        if (head_.load(std::memory_order_relaxed) != nullptr) return true;
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
    }
    // Callers may run their own operations again: no sender is being served.
    if (serving_.load(std::memory_order_relaxed)) serving_.store(false, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        sleeping_.store(1, std::memory_order_seq_cst);
        if (head_.load(std::memory_order_seq_cst) != nullptr) break;
        // Pairs with poke(): either we see its count or it sees us asleep.
        if (pokes_.load(std::memory_order_seq_cst) != seen_pokes) break;  // time the commit anew
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        wait_while(sleeping_, 1, left);
        if (head_.load(std::memory_order_relaxed) != nullptr) break;
    }
    sleeping_.store(0, std::memory_order_relaxed);
    return head_.load(std::memory_order_acquire) != nullptr;
}

void Writer::poke() {
    pokes_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0)
        wake_one(sleeping_);
}

bool Writer::run_here(detail::Job* const* jobs, std::size_t n) {
    // Whatever is queued (or the closed mark) goes first, through the thread;
    // and while the thread serves other senders, taking the lock from it
    // would only make it sleep on the lock.
    if (serving_.load(std::memory_order_relaxed) || head_.load(std::memory_order_acquire) != nullptr) return false;
    std::unique_lock lock(run_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // The thread lets go of the lock only with nothing taken and unhandled:
    // what is queued now was sent before these jobs, and goes first.
    if (head_.load(std::memory_order_acquire) != nullptr || state_ == State::ShuttingDown ||
        panicked_.load(std::memory_order_relaxed))
        return false;
    const bool was_idle = state_ == State::Idle;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            run_job(*jobs[i]);
        } catch (...) {
            // As on the thread: the writer ends, this caller and the jobs
            // after it are left unanswered (the reply channel closed).
            std::string what = "<cause unknown>";
            try {
                throw;
            } catch (const std::exception& x) {
                what = x.what();
            } catch (...) {
            }
            log::error("vellora_core::util::panic", "Thread 'database worker' panicked at '" + what + "'");
            for (std::size_t k = i + 1; k < n; ++k) jobs[k]->done.set();
            panicked_.store(true, std::memory_order_relaxed);
            lock.unlock();
            poke();
            return true;
        }
    }
    lock.unlock();
    wake_sleepers();
    // The thread may sleep for longer than the idle commit while no
    // transaction is open: let it time the commit of this one.
    if (was_idle) poke();
    return true;
}

// A caller running its own operations holds the lock for microseconds:
// sleeping on it would cost more than that.
void Writer::relock(std::unique_lock<std::mutex>& lock) {
    const auto spin_until = std::chrono::steady_clock::now() + kWriterSpin;
    for (unsigned i = 1; !lock.try_lock(); ++i) {
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) {
            lock.lock();
            return;
        }
    }
}

void Writer::loop() {
    std::unique_lock lock(run_mu_);
    bool handled = false;  // since the last wait: messages came, more may follow
    while (state_ != State::ShuttingDown) {
        if (panicked_.load(std::memory_order_relaxed)) return;  // logged by the caller it threw on
        if (!pending_ && confirmed_head_) {
            // Group commit: confirmed writes wait, and nothing else is queued.
            pending_ = oldest_first(head_.exchange(nullptr, std::memory_order_acquire));
            if (!pending_) {
                (void)commit_now();
                continue;
            }
        }
        if (!pending_) pending_ = oldest_first(head_.exchange(nullptr, std::memory_order_acquire));
        if (!pending_) {
            // Nothing queued: callers may run their own operations meanwhile.
            const auto now = std::chrono::steady_clock::now();
            const auto idle_end = last_run_ + options_.idle_commit;
            std::chrono::steady_clock::duration wait = options_.idle_wake;
            if (state_ == State::InTransaction) wait = idle_end > now ? idle_end - now : wait.zero();
            if (wait > wait.zero()) {
                std::uint32_t pokes = pokes_.load(std::memory_order_seq_cst);
                lock.unlock();
                bool queued = wait_for_work(wait, handled, pokes);
                // Woken with nothing queued while a caller runs its own
                // operations: its batch is not idle for another interval yet,
                // and spinning for the lock beside it (often on its CPU) only
                // slows it.
                while (!queued && !lock.try_lock()) {
                    pokes = pokes_.load(std::memory_order_seq_cst);
                    queued = wait_for_work(std::max<std::chrono::steady_clock::duration>(options_.idle_commit, kWriterSpin),
                                           false, pokes);
                }
                if (queued) relock(lock);
                handled = false;
                if (queued) continue;
                // A caller may have run operations meanwhile: the batch is
                // committed only once idle for the whole interval.
                if (state_ != State::InTransaction || std::chrono::steady_clock::now() < last_run_ + options_.idle_commit)
                    continue;
            }
            (void)commit_now();  // logged inside; retried at the next commit point
            continue;
        }
        handled = true;
        detail::Node* node = pending_;
        if (node->from) {
            const bool several = node->from != last_from_;
            last_from_ = node->from;
            if (several != serving_.load(std::memory_order_relaxed)) serving_.store(several, std::memory_order_relaxed);
        }
        recent_cpus_[recent_next_] = node->cpu;
        recent_next_ = (recent_next_ + 1) % recent_cpus_.size();
        pending_ = node->next;  // read first: an answered node may be gone at once
        if (pending_) __builtin_prefetch(pending_, 1);  // it sits in another thread's cache
        handle(node);
    }
    log::info(kWriterTarget, "Transaction Manager shutting down ...");
}

void Writer::handle(detail::Node* node) {
    switch (node->kind) {
        case detail::Node::Kind::Job: run_job(*static_cast<detail::Job*>(node)); return;
        case detail::Node::Kind::Shutdown:
            (void)commit_now();
            state_ = State::ShuttingDown;
            return;
        case detail::Node::Kind::Commit: {
            auto* req = static_cast<detail::CommitRequest*>(node);
            auto r = commit_now();
            if (!r.ok()) req->failure = r.error().message();
            if (r.ok() && req->checkpoint) checkpoint_now();
            req->answered = true;
            req->done.set();
            return;
        }
        case detail::Node::Kind::EnableEvents: publish_events_ = true; break;
        case detail::Node::Kind::DisableEvents: publish_events_ = false; break;
    }
    delete node;  // the event switches are sent without waiting
}

void Writer::run_job(detail::Job& job) {
    if (state_ == State::InTransaction && count_ >= options_.batch_limit) (void)commit_now();
    if (lost_) {
        job.fail(*lost_);
        answer(job);
        return;
    }
    auto refuse = [&](Error e) {
        log::error(kWriterTarget, "Transaction failed", {{"error", e.log_text()}});
        // Another connection kept the database locked past the busy wait:
        // the write is lost as surely as a failed commit's.
        if (e.is_busy()) lost_commits_.fetch_add(1, std::memory_order_release);
        job.fail(std::move(e));
        answer(job);
    };
    if (state_ == State::Idle) {
        if (auto b = begin(); !b.ok()) return refuse(std::move(b).error());
    }

    Result<void, Error> r = [&]() -> Result<void, Error> {
        try {
            return run_in_savepoint(job, conn_, &events_);
        } catch (...) {
            // Marked before the caller wakes: its next write must not run on
            // its own thread in a transaction nobody will commit.
            panicked_.store(true, std::memory_order_relaxed);
            job.done.set();  // unanswered: the caller sees the reply channel close
            throw;
        }
    }();
    ++count_;
    last_run_ = std::chrono::steady_clock::now();
    if (!r.ok()) {
        refuse(std::move(r).error());
    } else if (job.confirm && state_ == State::InTransaction) {
        job.next = nullptr;
        if (confirmed_tail_)
            confirmed_tail_->next = &job;
        else
            confirmed_head_ = &job;
        confirmed_tail_ = &job;
    } else {
        answer(job);
    }
    after_statement_check();
    if (state_ == State::Idle) publish();  // ran in autocommit: already durable
}

void Writer::answer_confirmed() {
    detail::Job* j = confirmed_head_;
    confirmed_head_ = confirmed_tail_ = nullptr;
    while (j) {
        auto* next = static_cast<detail::Job*>(j->next);  // read first: answering relinks it
        answer(*j);
        j = next;
    }
}

void Writer::fail_confirmed(const Error& e) {
    for (detail::Job* j = confirmed_head_; j; j = static_cast<detail::Job*>(j->next)) j->fail(e);
    answer_confirmed();
}

bool Writer::check_library() {
    if (lost_) return false;
    if (!options_.commit_check) return true;
    auto gone = options_.commit_check();
    if (!gone) return true;
    log::error(kWriterTarget, *gone);
    lost_ = Error::from_io(*gone, *gone);
    return false;
}

// Operations taken after Shutdown, or left when the thread ends, are dropped:
// their callers see the reply channel close.
void Writer::drop(detail::Node* node) {
    switch (node->kind) {
        case detail::Node::Kind::Job: static_cast<detail::Job*>(node)->done.set(); return;
        case detail::Node::Kind::Commit: static_cast<detail::CommitRequest*>(node)->done.set(); return;
        case detail::Node::Kind::Shutdown: return;  // the destructor is joining
        case detail::Node::Kind::EnableEvents:
        case detail::Node::Kind::DisableEvents: delete node; return;
    }
}

void Writer::close_and_drop() {
    std::lock_guard lock(run_mu_);
    wake_sleepers();
    detail::Node* rest = oldest_first(head_.exchange(closed_mark(), std::memory_order_acq_rel));
    detail::Node* confirmed = confirmed_head_;  // never committed: unanswered
    confirmed_head_ = confirmed_tail_ = nullptr;
    for (detail::Node* list : {confirmed, pending_, rest}) {
        while (list) {
            detail::Node* next = list->next;
            drop(list);
            list = next;
        }
    }
    pending_ = nullptr;
}

// The write lock is taken at once, under the busy wait: a transaction that
// read first would be refused at its first write, without waiting, while
// another connection writes.
Result<void, Error> Writer::begin() {
    auto r = run_statement(conn_, "BEGIN IMMEDIATE");
    if (!r.ok()) {
        Error e = sql_error(r.error());
        log::error(kWriterTarget, "Failed to begin transaction", {{"error", e.log_text()}});
        return err(std::move(e));
    }
    state_ = State::InTransaction;
    return {};
}

// SQLite may end a transaction on its own (for example on SQLITE_FULL or an
// I/O error); then the batch's work is gone and so must be its events.
void Writer::after_statement_check() {
    if (state_ == State::InTransaction && !conn_.in_transaction()) {
        log::error(kWriterTarget, "Transaction rolled back by the database");
        lost_commits_.fetch_add(1, std::memory_order_release);
        drop_events("rolled back");
        fail_confirmed(Error::with_text(ErrorKind::TransactionCommit,
                                        "Transaction commit failed: the database rolled the transaction back"));
        state_ = State::Idle;
        count_ = 0;
    }
}

Result<void, Error> Writer::commit_now() {
    if (lost_) return err(*lost_);
    if (state_ != State::InTransaction) return {};
    if (!check_library()) {
        // Committing now would write into a database nobody can open again.
        (void)conn_.exec("ROLLBACK");
        lost_commits_.fetch_add(1, std::memory_order_release);
        drop_events("library folder gone");
        fail_confirmed(*lost_);
        state_ = State::Idle;
        count_ = 0;
        return err(*lost_);
    }
    log::debug(kWriterTarget, "Committing transaction", {{"transactions", static_cast<std::uint64_t>(count_)}});
    auto r = run_statement(conn_, "COMMIT");
    if (!r.ok()) {
        Error e = sql_error(r.error());
        log::error(kWriterTarget, "Failed to commit transaction: " + e.log_text());
        if (confirmed_head_ && conn_.in_transaction()) {
            // Confirmed writers are told it failed, so it must not commit later.
            (void)conn_.exec("ROLLBACK");
        }
        if (!conn_.in_transaction()) {
            lost_commits_.fetch_add(1, std::memory_order_release);
            drop_events("rolled back at commit");
            fail_confirmed(Error::with_text(ErrorKind::TransactionCommit, "Transaction commit failed: " + e.message()));
            state_ = State::Idle;
            count_ = 0;
        }
        return err(std::move(e));
    }
    state_ = State::Idle;
    count_ = 0;
    publish();
    if (confirmed_head_) {
        answer_confirmed();
        // Callers of confirmed writes wait for nothing else: waking them now
        // lets their next writes reach the queue while this thread goes on.
        wake_sleepers();
    }
    return {};
}

void Writer::publish() {
    if (events_.empty()) return;
    EventList out;
    out.swap(events_);
    if (publish_events_ && sender_)
        for (auto& ev : out) (void)(*sender_)(std::move(ev));
    // The next transaction fills the same storage rather than growing a new
    // list event by event (each growth moves every entry record in it); a
    // list grown by an unusually large transaction is let go.
    constexpr std::size_t kKeptEvents = 1024;
    out.clear();
    if (events_.empty() && out.capacity() <= kKeptEvents) events_.swap(out);
}

void Writer::drop_events(const char* why) {
    if (!events_.empty())
        log::error(kWriterTarget, "Dropping change events of a lost transaction",
                   {{"count", static_cast<std::uint64_t>(events_.size())}, {"reason", why}});
    events_.clear();
}

}  // namespace vellora::core::db
