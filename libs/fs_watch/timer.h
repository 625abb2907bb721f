// The debounce timer: one thread and one deadline queue. Every entry gets
// now plus the same timeout, so the queue stays in deadline order; cancelling
// only records the id, and the thread drops the entry when it reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/channel.h"

namespace vellora::fs_watch {

using PathList = std::vector<std::filesystem::path>;

class DebounceTimer {
public:
    DebounceTimer(Sender<PathList> out, std::chrono::milliseconds timeout);
    ~DebounceTimer();  // stop(), then waits for the thread's last pass
    DebounceTimer(const DebounceTimer&) = delete;
    DebounceTimer& operator=(const DebounceTimer&) = delete;

    // Ids start at 1. An entry without a path is a pure wake-up.
    std::uint64_t schedule(std::optional<std::filesystem::path> path);
    // Only ids still queued are recorded.
    void cancel(std::uint64_t id);
    // The thread makes one more pass, then ends.
    void stop();
    std::chrono::milliseconds timeout() const { return timeout_; }
    std::size_t cancelled_count() const;

private:
    struct Item {
        std::optional<std::filesystem::path> path;
        std::uint64_t id = 0;
        std::chrono::steady_clock::time_point deadline;
    };
    void run();

    std::chrono::milliseconds timeout_;
    std::uint64_t last_id_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::unordered_set<std::uint64_t> cancelled_;
    bool stop_ = false;
    Sender<PathList> out_;
    std::thread thread_;
};

}  // namespace vellora::fs_watch
