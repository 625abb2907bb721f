// The content files of entries, gathered one step at a time: a file on the
// disk is taken at once, a cloud-only one is downloaded, at most five at a
// time, each polled briefly so that a step never blocks for long. A download
// that fails is left out and reported rather than handing on a path with
// nothing (or something stale) behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vellora_uix/actions/task.h"

namespace vellora::uix::actions {

class EntryFiles {
public:
    static constexpr std::size_t kMaxFetches = 5;
    static constexpr std::chrono::milliseconds kPoll{20};

    explicit EntryFiles(const char* log_target) : target_(log_target) {}

    void add(std::int64_t id) { pending_.push_back(id); }
    std::size_t pending() const { return pending_.size(); }

    enum class Step : std::uint8_t { Took, Polled, Settled };
    // Takes the next id while fewer than five downloads run, else polls the
    // downloads once; Settled when no id and no download is left.
    Step step(ActionContext& ctx);

    const std::vector<std::string>& paths() const { return paths_; }
    std::uint64_t done() const { return done_; }
    std::size_t fetching() const { return fetches_.size(); }
    // Downloads that could not start or failed, each reported.
    std::size_t failures() const { return failures_; }

private:
    void take(ActionContext& ctx, std::int64_t id);
    void poll(ActionContext& ctx);

    const char* target_;
    std::deque<std::int64_t> pending_;
    std::vector<core::library::EntryFetch> fetches_;
    std::vector<std::string> paths_;
    std::uint64_t done_ = 0;
    std::size_t failures_ = 0;
};

}  // namespace vellora::uix::actions
