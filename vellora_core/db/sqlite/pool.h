// The read pool of the main database: at most five connections, one kept idle,
// each set up with the connection PRAGMA script and tested with "SELECT 1"
// when taken. Idle and expired connections are closed when the pool is next
// touched, which serves as its housekeeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vellora_core/db/sqlite/connection.h"

namespace vellora::core::db::sqlite {

struct PoolOptions {
    std::size_t max_size = 5;
    std::size_t min_idle = 1;
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds connection_timeout{30'000};
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    using Factory = std::function<SqlResult<Connection>()>;

    // Opens the minimum idle connections before returning.
    static SqlResult<std::shared_ptr<Pool>> create(Factory factory, PoolOptions options = {});

    // A connection borrowed from the pool; it goes back when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        ~Lease();
        Connection& conn();
        Pool* pool() const { return pool_.get(); }

    private:
        friend class Pool;
        struct Slot;
        Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot);
        void give_back();
        std::shared_ptr<Pool> pool_;
        std::unique_ptr<Slot> slot_;
    };

    // Waits up to the connection timeout; fails with a Connect error whose text
    // begins "timed out waiting for connection".
    SqlResult<Lease> get();
    // A connection at once, idle or newly opened, while more than `spare`
    // would still be free for others after it; none otherwise (or when the
    // taken one fails its test), without waiting.
    std::optional<Lease> try_get(std::size_t spare);

    std::size_t idle_count() const;
    std::size_t open_count() const;

    ~Pool();

private:
    using Clock = std::chrono::steady_clock;
    explicit Pool(Factory factory, PoolOptions options);
    void put_back(std::unique_ptr<Lease::Slot> slot);
    void reap_locked(Clock::time_point now);

    Factory factory_;
    PoolOptions options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Lease::Slot>> idle_;
    std::size_t open_ = 0;  // idle + leased
    std::string last_error_;
};

struct Pool::Lease::Slot {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
};

}  // namespace vellora::core::db::sqlite
