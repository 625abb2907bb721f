/*
 * Runs queued closures on a fixed group of threads that share one heap-allocated state: the queue,
 * its mutex, the running count and the shutdown flags. Submitting pushes under the mutex and wakes
 * the threads; a thread pops from the front and runs the closure with the mutex released. The
 * first shutdown settles whether the queue is drained.
 */
#include "lumidex/src/indexer/task_pool.h"

#include "base/thread_guard.h"

namespace lumidex {

TaskPool::TaskPool(size_t num_threads, const std::string& prefix, bool numbered) : st_(std::make_shared<State>()) {
    try {
        for (size_t i = 0; i < num_threads; ++i) {
            auto st = st_;
            threads_.push_back(vellora::thread::spawn(numbered ? prefix + std::to_string(i) : prefix, [st] { run(st); }));
        }
    } catch (...) {
        shutdown(false);
        throw;
    }
}

TaskPool::~TaskPool() { shutdown(false); }

void TaskPool::run(const std::shared_ptr<State>& st) {
    std::unique_lock l(st->mu);
    for (;;) {
        st->cv.wait(l, [&] { return st->closed || !st->queue.empty(); });
        if (st->queue.empty() || (st->closed && !st->drain)) {
            if (st->closed) return;
            continue;
        }
        auto task = std::move(st->queue.front());
        st->queue.pop_front();
        ++st->running;
        l.unlock();
        vellora::thread::run_guarded(task);
        // Destroys the closure's captures while the mutex is free and before the count drops, so
        // idle() cannot count the task as done earlier.
        task = nullptr;
        l.lock();
        --st->running;
        st->cv.notify_all();
    }
}

bool TaskPool::submit(std::function<void()> task) {
    std::lock_guard l(st_->mu);
    if (st_->closed) return false;
    st_->queue.push_back(std::move(task));
    st_->cv.notify_all();
    return true;
}

bool TaskPool::idle() const {
    std::lock_guard l(st_->mu);
    return st_->queue.empty() && st_->running == 0;
}

void TaskPool::shutdown(bool drain) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard l(st_->mu);
        if (!st_->closed) {
            st_->closed = true;
            st_->drain = drain;
        }
        if (!st_->drain) dropped.swap(st_->queue);
        st_->cv.notify_all();
    }
    dropped.clear();
    std::lock_guard j(join_mu_);
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        // A thread cannot join itself. Once detached, its own reference keeps the shared state
        // alive until run() returns.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

}  // namespace lumidex
