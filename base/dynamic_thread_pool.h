// The one elastic worker pool of the program. A pool starts worker threads on
// demand up to its maximum, keeps its minimum, lets surplus workers end one per
// idle keep-alive period, and replaces a worker killed by a failing job while
// it is below its minimum. Jobs are one-shot; there is no result, join or
// cancellation: a job reports back through whatever channel it carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/clock.h"

namespace vellora::core::task {

// A boxed closure run at most once; it may own move-only things (reply senders).
class Job {
public:
    Job() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    Job(F&& f) : f_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;

    explicit operator bool() const { return f_ != nullptr; }
    // Runs the closure and frees it, also when it throws.
    void operator()() {
        auto f = std::move(f_);
        f->call();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Impl : Base {
        template <class G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> f_;
};

class DynamicThreadPool;

namespace dynamic_thread_pool {

struct Shared;

class Builder {
public:
    Builder();  // no name, at most 8 threads, at least 1, keep-alive 300 s
    Builder& name(std::string name);
    // Throws std::logic_error("assertion failed: num > 0") for 0.
    Builder& max_threads(std::size_t num);
    Builder& min_threads(std::size_t num);
    // Zero: idle workers wait without limit and never end for idleness.
    Builder& keep_alive(std::chrono::nanoseconds keep_alive);
    // The clock of the keep-alive waits; the machine's when unset.
    Builder& clock(std::shared_ptr<Clock> clock);
    DynamicThreadPool build() const;

private:
    friend class vellora::core::task::DynamicThreadPool;
    std::optional<std::string> name_;
    std::optional<std::size_t> max_threads_;
    std::size_t min_threads_ = 1;
    std::chrono::nanoseconds keep_alive_ = std::chrono::seconds(300);
    std::shared_ptr<Clock> clock_;
};

// Watches a pool's worker count without keeping its queue open.
class Monitor {
public:
    std::size_t live_workers() const;
    // Jobs queued that no worker has taken yet (0 while a take races its count).
    std::size_t queued_jobs() const;
    std::size_t max_workers() const;
    // Blocks until exactly `n` workers exist.
    void wait_for_live_workers(std::size_t n) const;

private:
    friend class vellora::core::task::DynamicThreadPool;
    explicit Monitor(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

}  // namespace dynamic_thread_pool

// The owner's handle; copies share one queue, which closes when the last copy
// goes (queued jobs still run, then every worker ends).
class DynamicThreadPool {
public:
    explicit DynamicThreadPool(const dynamic_thread_pool::Builder& builder);

    // Queues the job and returns at once; any thread may call it, a job of this
    // pool included.
    template <class F>
    void execute(F&& f) {
        execute_job(Job(std::forward<F>(f)));
    }
    void execute_job(Job job);

    // A job waits in the queue and no further worker may start.
    bool is_saturated() const;

    dynamic_thread_pool::Monitor monitor() const { return dynamic_thread_pool::Monitor(shared_); }

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<dynamic_thread_pool::Shared> shared_;
};

}  // namespace vellora::core::task
