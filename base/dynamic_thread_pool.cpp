#include "base/dynamic_thread_pool.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread_guard.h"

namespace vellora::core::task {

namespace {
constexpr std::string_view kTarget = "vellora_core::task::dynamic_thread_pool";

std::shared_ptr<Clock> machine_clock() {
    // Not owned: the machine's clock lives for the whole process.
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &system_clock());
}
}  // namespace

namespace dynamic_thread_pool {

// What the handle and every worker share. `state` packs the live worker count
// (below `unit`) and the queued job count (in steps of `unit`) in one word, so
// one read gives a consistent pair; a worker may take a job before its
// submitter counts it, so `queued` can wrap for a moment, never `live`.
struct Shared {
    std::optional<std::string> name;
    std::optional<std::chrono::nanoseconds> keep_alive;
    std::size_t min_threads = 0;
    std::size_t max_threads = 0;
    std::uint64_t unit = 0;
    std::shared_ptr<Clock> clock;

    std::mutex rx_mu;  // held across the wait by one idle worker at a time
    Receiver<Job> rx;
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> next_number{1};

    std::size_t live(std::uint64_t s) const { return static_cast<std::size_t>(s & (unit - 1)); }
    std::uint64_t queued(std::uint64_t s) const { return s / unit; }
};

Builder::Builder() = default;

Builder& Builder::name(std::string name) {
    name_ = std::move(name);
    return *this;
}

Builder& Builder::max_threads(std::size_t num) {
    if (num == 0) throw std::logic_error("assertion failed: num > 0");
    max_threads_ = num;
    return *this;
}

Builder& Builder::min_threads(std::size_t num) {
    min_threads_ = num;
    return *this;
}

Builder& Builder::keep_alive(std::chrono::nanoseconds keep_alive) {
    keep_alive_ = keep_alive;
    return *this;
}

Builder& Builder::clock(std::shared_ptr<Clock> clock) {
    clock_ = std::move(clock);
    return *this;
}

DynamicThreadPool Builder::build() const { return DynamicThreadPool(*this); }

std::size_t Monitor::live_workers() const { return shared_->live(shared_->state.load()); }

std::size_t Monitor::queued_jobs() const {
    const std::uint64_t q = shared_->queued(shared_->state.load());
    // A count that wrapped below zero for a moment reads as none.
    return q > (std::numeric_limits<std::uint64_t>::max() / shared_->unit) / 2 ? 0 : static_cast<std::size_t>(q);
}

std::size_t Monitor::max_workers() const { return shared_->max_threads; }

void Monitor::wait_for_live_workers(std::size_t n) const {
    std::uint64_t s = shared_->state.load();
    while (shared_->live(s) != n) {
        shared_->state.wait(s);  // live changes are notified; queued ones need not be
        s = shared_->state.load();
    }
}

}  // namespace dynamic_thread_pool

using dynamic_thread_pool::Shared;

namespace {

bool spawn_worker(const std::shared_ptr<Shared>& sh) noexcept;

class Worker {
public:
    explicit Worker(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}

    void run() {
        Shared& sh = *sh_;
        for (;;) {
            std::unique_lock l(sh.rx_mu);
            auto r = sh.keep_alive ? sh.rx.recv_timeout(*sh.keep_alive, *sh.clock) : sh.rx.recv();
            if (r.ok()) {
                sh.state.fetch_sub(sh.unit);
                l.unlock();
                Job job = std::move(r).value();
                job();
                continue;
            }
            l.unlock();
            if (r.error().kind == RecvErrorKind::disconnected) {
                done_ = true;
                return;
            }
            // Timed out. The count includes this worker.
            if (sh.live(sh.state.load()) > sh.min_threads) {
                done_ = true;
                return;
            }
            std::this_thread::yield();
        }
    }

    // Runs when the worker leaves its loop, normally or through a failing job.
    void end() noexcept {
        std::uint64_t before = sh_->state.fetch_sub(1);
        sh_->state.notify_all();
        if (sh_->live(before) - 1 < sh_->min_threads && !done_) spawn_worker(sh_);
    }

private:
    std::shared_ptr<Shared> sh_;
    bool done_ = false;
};

void worker_main(const std::shared_ptr<Shared>& sh) {
    Worker w(sh);
    try {
        w.run();
    } catch (...) {
        // The failing job ends this worker only; logged like any thread panic.
        thread::log_current_panic(std::current_exception());
    }
    w.end();
}

bool spawn_worker(const std::shared_ptr<Shared>& sh) noexcept {
    std::uint64_t s = sh->state.load();
    do {
        if (sh->live(s) >= sh->max_threads) return false;
    } while (!sh->state.compare_exchange_weak(s, s + 1));
    sh->state.notify_all();
    std::uint64_t n = sh->next_number.fetch_add(1);
    try {
        std::string name = sh->name ? *sh->name + "-" + std::to_string(n) : std::string();
        thread::spawn(std::move(name), [sh] { worker_main(sh); }).detach();
        return true;
    } catch (const std::exception& e) {
        // The system refused a thread. Jobs stay queued for the workers that
        // exist; with none left, the next submission tries again.
        sh->state.fetch_sub(1);
        sh->state.notify_all();
        try {
            log::error(kTarget, "Failed to spawn pool worker",
                       {{"pool", sh->name.value_or("")}, {"error", e.what()}});
        } catch (...) {
        }
        return false;
    }
}

}  // namespace

struct DynamicThreadPool::Queue {
    Sender<Job> tx;
};

DynamicThreadPool::DynamicThreadPool(const dynamic_thread_pool::Builder& b) {
    auto [tx, rx] = Channel<Job>::unbounded();
    auto sh = std::make_shared<Shared>();
    sh->name = b.name_;
    sh->max_threads = b.max_threads_.value_or(8);
    sh->min_threads = b.min_threads_;
    if (b.keep_alive_ > std::chrono::nanoseconds::zero()) sh->keep_alive = b.keep_alive_;
    sh->unit = std::bit_ceil(static_cast<std::uint64_t>(sh->max_threads) + 1);
    sh->clock = b.clock_ ? b.clock_ : machine_clock();
    sh->rx = std::move(rx);
    queue_ = std::make_shared<Queue>(Queue{std::move(tx)});
    shared_ = std::move(sh);
    for (std::size_t i = 0; i < shared_->min_threads; ++i) {
        if (!spawn_worker(shared_)) break;  // at the maximum (or refused)
    }
}

void DynamicThreadPool::execute_job(Job job) {
    // Never refused: the receiving end lives in the shared state this handle holds.
    (void)queue_->tx.send(std::move(job));
    std::uint64_t before = shared_->state.fetch_add(shared_->unit);
    if (shared_->live(before) < shared_->max_threads) spawn_worker(shared_);
}

bool DynamicThreadPool::is_saturated() const {
    std::uint64_t s = shared_->state.load();
    return shared_->queued(s) != 0 && shared_->live(s) >= shared_->max_threads;
}

}  // namespace vellora::core::task
