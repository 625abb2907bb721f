/*
 * Client connections are counted in one process-wide tally, and a new one is refused once the
 * tally reaches the cap derived from the descriptor limit.
 */
#include "base/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

namespace vellora::descriptor_budget {

namespace {

// The connections every server of the process holds.
std::atomic<std::size_t> g_held{0};

}  // namespace

std::size_t connection_cap(std::size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
    const auto soft = static_cast<std::size_t>(rl.rlim_cur);
    // A soft limit of 1024 reserves 128 and leaves 896; 256 reserves 64 and leaves 192; at 80 or
    // below the cap is 16.
    const std::size_t reserve = std::max<std::size_t>(64, soft / 8);
    return std::min(wanted, soft > reserve + 16 ? soft - reserve : 16);
}

std::optional<Hold> Hold::take() {
    const std::size_t cap = connection_cap(std::numeric_limits<std::size_t>::max());
    std::size_t now = g_held.load(std::memory_order_relaxed);
    // Compared and counted in one step: servers accept on several threads.
    do {
        // A failed exchange reloads `now`, so the cap is tested again before each attempt.
        if (now >= cap) return std::nullopt;
    } while (!g_held.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return Hold();
}

Hold& Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        // The slot held so far is given back first; the one taken over from `o` is already
        // counted.
        if (held_) g_held.fetch_sub(1, std::memory_order_relaxed);
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

Hold::~Hold() {
    if (held_) g_held.fetch_sub(1, std::memory_order_relaxed);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace vellora::descriptor_budget
