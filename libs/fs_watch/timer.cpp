/*
 * Runs one thread that collects the paths whose waiting time is over and sends them on as lists.
 * schedule(), cancel() and stop() only change the queue, the cancelled ids or the stop flag; run()
 * does the rest, holding the mutex except while it waits.
 */
#include "libs/fs_watch/timer.h"

#include "base/thread_guard.h"

namespace vellora::fs_watch {

namespace {
constexpr auto kTimerSlack = std::chrono::milliseconds(20);
}

DebounceTimer::DebounceTimer(Sender<PathList> out, std::chrono::milliseconds timeout)
    : timeout_(timeout), out_(std::move(out)) {
    thread_ = thread::spawn("", [this] { run(); });
}

DebounceTimer::~DebounceTimer() {
    stop();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t DebounceTimer::schedule(std::optional<std::filesystem::path> path) {
    const std::uint64_t id = ++last_id_;
    {
        std::lock_guard l(mu_);
        queue_.push_back(Item{std::move(path), id, std::chrono::steady_clock::now() + timeout_});
    }
    cv_.notify_all();
    return id;
}

void DebounceTimer::cancel(std::uint64_t id) {
    std::lock_guard l(mu_);
    if (queue_.empty()) return;
    // Compares with the two end ids instead of searching the queue. The second form is for ids
    // that wrapped: with front 2^64-1 and back 1, the ids 2^64-1, 0 and 1 are inside.
    const std::uint64_t front = queue_.front().id, back = queue_.back().id;
    const bool within = front <= back ? (id >= front && id <= back) : (id >= front || id <= back);
    if (within) cancelled_.insert(id);
}

void DebounceTimer::stop() {
    {
        std::lock_guard l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

std::size_t DebounceTimer::cancelled_count() const {
    std::lock_guard l(mu_);
    return cancelled_.size();
}

void DebounceTimer::run() {
    std::unique_lock l(mu_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto limit = now + kTimerSlack;
        bool expired = false;
        PathList paths;
        std::optional<std::chrono::steady_clock::time_point> next;
        while (!queue_.empty()) {
            Item& it = queue_.front();
            if (auto c = cancelled_.find(it.id); c != cancelled_.end()) {
                cancelled_.erase(c);
                queue_.pop_front();
                continue;
            }
            // If now is 200 ms, entries due at 200 and 215 leave in one list, while one due at 221
            // sets the next wait.
            if (it.deadline > limit) {
                next = it.deadline;
                break;
            }
            // An entry without a path sets this too and so sends an empty list; a cancelled one
            // does not.
            expired = true;
            if (it.path) paths.push_back(std::move(*it.path));
            queue_.pop_front();
        }
        if (expired) (void)out_.send(std::move(paths));
        // Checked after the pass, so due entries still go out, while those with later deadlines
        // are dropped.
        if (stop_) break;
        if (next) {
            cv_.wait_for(l, *next > now ? *next - now : std::chrono::steady_clock::duration::zero());
        } else {
            cv_.wait(l);
        }
    }
    out_.reset();
}

}  // namespace vellora::fs_watch
