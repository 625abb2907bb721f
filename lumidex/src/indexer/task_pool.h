// A fixed set of named threads taking tasks in submission order. Shutting
// down lets the running tasks end; queued ones run first when `drain` is
// set, else they are dropped (their result senders with them, so waiters
// learn it). A pool shut down from one of its own threads leaves that thread
// to end by itself.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumidex {

class TaskPool {
public:
    // Threads are named `prefix` + n when `numbered`, else `prefix`.
    // Throws std::system_error when a thread cannot start.
    TaskPool(size_t num_threads, const std::string& prefix, bool numbered);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // False once the pool is shut down.
    bool submit(std::function<void()> task);
    void shutdown(bool drain);
    // True when no task is queued or running.
    bool idle() const;

private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        size_t running = 0;
        bool closed = false;
        bool drain = true;
    };
    static void run(const std::shared_ptr<State>& st);
    std::shared_ptr<State> st_;
    std::vector<std::thread> threads_;
    std::mutex join_mu_;
};

}  // namespace lumidex
