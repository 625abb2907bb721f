/*
 * Runs an indexed batch on detached threads together with the thread that asks for it.
 * `run_parallel` queues one reference to the batch per helper and then drains the batch itself, so
 * it finishes even when no pool thread is free. Drainers take indexes from a shared atomic
 * counter, and the last finished task wakes the caller. A helper that comes late finds no index
 * left and drops its reference.
 */
#include "vellora_core/blocks/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace vellora::core::blocks {
namespace {

struct ParallelBatch {
    std::function<void(std::size_t)> task;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t finished = 0;

    void drain() {
        while (true) {
            // Each drainer ends by taking an index past the end, so `next` can pass `n` while
            // `finished` stops at exactly `n`.
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            task(i);
            // The count changes under the mutex the waiter tests it with, so the last wake-up
            // cannot slip in between that test and the sleep.
            std::lock_guard l(mu);
            if (++finished == n) cv.notify_all();
        }
    }
};

class ParallelPool {
public:
    explicit ParallelPool(std::size_t workers) : workers_(workers) {
        for (std::size_t i = 0; i < workers; ++i)
            std::thread([this] {
                thread::set_current_name("block-worker");
                run();
            }).detach();
    }
    std::size_t workers() const { return workers_; }
    void help(std::shared_ptr<ParallelBatch> batch, std::size_t helpers) {
        {
            std::lock_guard l(mu_);
            for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
        }
        cv_.notify_all();
    }

private:
    // The pool lives for the whole process; its threads only ever wait here.
    void run() {
        while (true) {
            std::shared_ptr<ParallelBatch> b;
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return !queue_.empty(); });
                b = std::move(queue_.front());
                queue_.pop_front();
            }
            b->drain();
        }
    }
    std::size_t workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<ParallelBatch>> queue_;
};

ParallelPool& parallel_pool() {
    // Never deleted, because the detached threads use it until the process ends.
    // `hardware_concurrency` may return 0, hence the floor of one worker.
    static ParallelPool* pool = new ParallelPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace

std::size_t parallel_workers() { return parallel_pool().workers(); }

void run_parallel(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    // Shared and holding its own copy of the task, since a helper may pop the batch after this
    // call has returned.
    auto batch = std::make_shared<ParallelBatch>();
    batch->task = task;
    batch->n = n;
    // The caller does a share itself, hence `n - 1`: 3 tasks with 8 workers queue 2 references,
    // 100 tasks queue 8.
    if (n > 1) parallel_pool().help(batch, std::min(n - 1, parallel_pool().workers()));
    batch->drain();
    std::unique_lock l(batch->mu);
    batch->cv.wait(l, [&] { return batch->finished == n; });
}

}  // namespace vellora::core::blocks
