// The share of the process's file descriptors its servers may hold as client
// connections. Connections are cheap to open from outside; the library's
// databases, index and files need descriptors of their own, so the servers
// keep a reserve free for them, larger in proportion when the limit is high.
#pragma once

#include <cstddef>
#include <optional>

namespace vellora::descriptor_budget {

// `wanted`, lowered to what the soft RLIMIT_NOFILE leaves once the reserve is
// kept back (fewer when the descriptor limit is low). Read at the call: a
// server takes it when it starts.
std::size_t connection_cap(std::size_t wanted);

// One client connection held against the budget, given back when the hold
// ends. Every server of the process counts in the same tally, so that the
// servers together, and not only each on its own, leave the reserve free.
class Hold {
public:
    // A hold, or none while the process's servers already hold, between
    // them, what the descriptor limit leaves (read at the call).
    static std::optional<Hold> take();

    Hold(Hold&& o) noexcept : held_(o.held_) { o.held_ = false; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

private:
    Hold() = default;
    bool held_ = true;
};

// Whether an accept's errno means that the process or the system has no
// descriptor left: the pending connection stays queued, and a retry waits.
bool out_of_descriptors(int error);

}  // namespace vellora::descriptor_budget
