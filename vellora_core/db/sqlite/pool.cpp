/*
 * Lends SQLite connections to several threads, with at most max_size open at once. get and try_get
 * take an idle connection or open one through the factory, test it and wrap it in a Lease; when
 * the Lease ends, put_back keeps or closes the connection and wakes one waiter. mu_ guards idle_,
 * open_ and last_error_, and is let go while get or try_get opens or tests a connection. open_
 * also counts places reserved for connections still being opened, so it must go down on each path
 * that loses one.
 */
#include "vellora_core/db/sqlite/pool.h"

#include <algorithm>
#include <utility>

namespace vellora::core::db::sqlite {

namespace {

// The test a connection passes when taken; its statement is prepared once
// per connection.
SqlResult<void> pool_connection_alive(Connection& conn) {
    auto st = conn.prepare("SELECT 1");
    if (!st.ok()) return err(std::move(st).error());
    auto row = st->step();
    if (!row.ok()) return err(std::move(row).error());
    return {};
}

}  // namespace

Pool::Pool(Factory factory, PoolOptions options) : factory_(std::move(factory)), options_(options) {}

Pool::~Pool() = default;

SqlResult<std::shared_ptr<Pool>> Pool::create(Factory factory, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(std::move(factory), options));
    auto now = Clock::now();
    // The second bound wins when min_idle is larger: with min_idle 4 and max_size 2, two are
    // opened.
    for (std::size_t i = 0; i < options.min_idle && i < options.max_size; ++i) {
        auto conn = pool->factory_();
        if (!conn.ok()) return err(std::move(conn).error());
        auto slot = std::make_unique<Lease::Slot>();
        slot->conn = std::make_unique<Connection>(std::move(conn).value());
        slot->created = now;
        slot->idle_since = now;
        pool->idle_.push_back(std::move(slot));
        ++pool->open_;
    }
    return pool;
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back first; without the self check above, assigning a
        // lease to itself would lose its connection.
        give_back();
        pool_ = std::move(other.pool_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

Pool::Lease::~Lease() { give_back(); }

Connection& Pool::Lease::conn() { return *slot_->conn; }

void Pool::Lease::give_back() {
    // A moved-from lease has neither pointer, so it returns nothing. pool_ is let go last, as it
    // may be all that keeps the pool alive.
    if (slot_ && pool_) pool_->put_back(std::move(slot_));
    slot_.reset();
    pool_.reset();
}

void Pool::put_back(std::unique_ptr<Lease::Slot> slot) {
    std::unique_lock lock(mu_);
    auto now = Clock::now();
    // A connection left inside a transaction by its user is not handed on.
    if (slot->conn->in_transaction() || now - slot->created >= options_.max_lifetime) {
        // The slot itself is destroyed only after the unlock below, so closing this connection
        // holds nobody up.
        --open_;
    } else {
        slot->idle_since = now;
        idle_.push_back(std::move(slot));
    }
    reap_locked(now);
    lock.unlock();
    cv_.notify_one();  // after the unlock: the woken taker need not wait for the lock again
}

void Pool::reap_locked(Clock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        bool expired = now - (*it)->created >= options_.max_lifetime;
        // The size is read again for each slot: with three long idle and min_idle 1, two go and
        // the last stays. Expired ones go whatever the count.
        bool idle_long = now - (*it)->idle_since >= options_.idle_timeout && idle_.size() > options_.min_idle;
        if (expired || idle_long) {
            it = idle_.erase(it);
            --open_;
        } else {
            ++it;
        }
    }
}

SqlResult<Pool::Lease> Pool::get() {
    auto deadline = Clock::now() + options_.connection_timeout;
    std::unique_lock lock(mu_);
    for (;;) {
        auto now = Clock::now();
        reap_locked(now);
        while (!idle_.empty()) {
            // The most recently returned connection goes first, so unused ones stay at the front
            // and can reach their idle timeout.
            auto slot = std::move(idle_.back());
            idle_.pop_back();
            // The taken connection is the taker's alone: test it outside the lock.
            lock.unlock();
            auto test = pool_connection_alive(*slot->conn);
            lock.lock();
            if (test.ok()) return Lease(shared_from_this(), std::move(slot));
            --open_;
            last_error_ = test.error().text;
        }
        if (open_ < options_.max_size) {
            // The place is reserved before unlocking, or several threads could pass the check
            // above together and exceed max_size.
            ++open_;
            lock.unlock();
            auto conn = factory_();
            std::unique_ptr<Lease::Slot> slot;
            SqlResult<void> test;
            if (conn.ok()) {
                slot = std::make_unique<Lease::Slot>();
                slot->conn = std::make_unique<Connection>(std::move(conn).value());
                slot->created = Clock::now();
                slot->idle_since = slot->created;
                test = pool_connection_alive(*slot->conn);
            }
            lock.lock();
            if (slot && test.ok()) return Lease(shared_from_this(), std::move(slot));
            last_error_ = slot ? test.error().text : conn.error().text;
            --open_;
        }
        // A failed open also waits here, so the caller gets the timeout error with the failure's
        // text added.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            std::string text = "timed out waiting for connection";
            if (!last_error_.empty()) text += ": " + last_error_;
            return err(SqlError{SqlError::Kind::Connect, 0, 0, std::move(text)});
        }
    }
}

std::optional<Pool::Lease> Pool::try_get(std::size_t spare) {
    std::unique_lock lock(mu_);
    reap_locked(Clock::now());
    // Idle connections plus those that may still be opened. With max_size 3, two leased and none
    // idle, this is 0 + (3 - 2) = 1: refused for a spare of 1, granted for 0. The min keeps the
    // unsigned subtraction from wrapping.
    if (idle_.size() + (options_.max_size - std::min(open_, options_.max_size)) <= spare) return std::nullopt;
    std::unique_ptr<Lease::Slot> slot;
    if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
    } else {
        ++open_;
        lock.unlock();
        auto conn = factory_();
        if (conn.ok()) {
            slot = std::make_unique<Lease::Slot>();
            slot->conn = std::make_unique<Connection>(std::move(conn).value());
            slot->created = Clock::now();
            slot->idle_since = slot->created;
        }
        lock.lock();
        if (!slot) {
            last_error_ = conn.error().text;
            --open_;
            // The reserved place is free again, so a thread waiting in get may open a connection
            // in it.
            cv_.notify_one();
            return std::nullopt;
        }
    }
    lock.unlock();
    auto test = pool_connection_alive(*slot->conn);
    lock.lock();
    if (test.ok()) return Lease(shared_from_this(), std::move(slot));
    --open_;
    last_error_ = test.error().text;
    lock.unlock();
    cv_.notify_one();
    return std::nullopt;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

std::size_t Pool::open_count() const {
    std::lock_guard lock(mu_);
    return open_;
}

}  // namespace vellora::core::db::sqlite
