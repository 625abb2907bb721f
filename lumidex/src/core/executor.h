// Runs a function over a list of arguments, on the calling thread or on a
// pool of named threads, and the explanation tree that weights return.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_guard.h"
#include "lumidex/src/core/error.h"

namespace lumidex {

// Holds just a thread count and a name prefix. Threads are started inside a `map` call and joined
// before it returns, so nothing runs between calls.
class Executor {
public:
    static Executor single_thread() { return Executor(0, {}); }
    static LumidexResult<Executor> multi_thread(size_t num_threads, std::string prefix) {
        // Zero is refused because a count of 0 already stands for running on the calling thread.
        if (num_threads == 0) return vellora::err(LumidexError::of(LumidexError::Kind::SystemError, "a pool needs at least one thread"));
        return Executor(num_threads, std::move(prefix));
    }
    bool is_single_thread() const { return threads_ == 0; }

    // Results in argument order; the first failure is returned.
    template <class R, class A>
    LumidexResult<std::vector<R>> map(const std::function<LumidexResult<R>(const A&)>& f, const std::vector<A>& args) const {
        std::vector<R> out;
        if (threads_ == 0) {
            out.reserve(args.size());
            for (const auto& a : args) {
                auto r = f(a);
                // Here the arguments after a failure are never tried, whereas the pool below still
                // runs the function on them.
                if (!r.ok()) return vellora::err(std::move(r).error());
                out.push_back(std::move(r).value());
            }
            return out;
        }
        // One slot per argument, sized up front so that workers write to separate elements and
        // nothing is reallocated.
        std::vector<std::optional<LumidexResult<R>>> slots(args.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        // An empty list starts no thread and yields an empty result.
        const size_t n = std::min(threads_, args.size());
        for (size_t t = 0; t < n; ++t) {
            pool.push_back(vellora::thread::spawn(prefix_ + std::to_string(t), [&] {
                // `fetch_add` gives each index to one worker; a worker ends on drawing an index
                // past the list.
                for (size_t i = next.fetch_add(1); i < args.size(); i = next.fetch_add(1)) slots[i].emplace(f(args[i]));
            }));
        }
        // Joining comes before reading the slots, and keeps the locals captured by reference
        // alive.
        for (auto& th : pool) th.join();
        // With failures at 1 and 4, the one at 1 is returned even if 4 finished first.
        for (auto& s : slots) {
            if (s && !s->ok()) return vellora::err(std::move(*s).error());
        }
        for (auto& s : slots) {
            if (!s) return vellora::err(LumidexError::of(LumidexError::Kind::InternalError, "One of the mapped execution failed."));
            out.push_back(std::move(*s).value());
        }
        return out;
    }

private:
    Executor(size_t threads, std::string prefix) : threads_(threads), prefix_(std::move(prefix)) {}
    size_t threads_;
    std::string prefix_;
};

// `value` is set by the caller; adding details does not recompute it.
struct Explanation {
    float value = 0;
    std::string description;
    std::vector<Explanation> details;
    std::vector<std::string> context;

    static Explanation make(std::string description, float value) { return Explanation{value, std::move(description), {}, {}}; }
    void add_detail(Explanation child) { details.push_back(std::move(child)); }
    void add_const(std::string description, float v) { details.push_back(make(std::move(description), v)); }
    void add_context(std::string text) { context.push_back(std::move(text)); }
};

}  // namespace lumidex
