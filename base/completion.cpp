#include "base/completion.h"

#include <thread>

namespace vellora {

void Completion::wait(std::chrono::nanoseconds spin) noexcept {
    if (spin.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + spin;
        for (unsigned i = 1;; ++i) {
            if (is_set()) return;
            cpu_relax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
    }
    std::uint32_t expected = kPending;
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;  // set() came first
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        if (s == kReleased) return;
        if (s == kSleeping) {
            state_.wait(kSleeping, std::memory_order_acquire);
        } else {
            std::this_thread::yield();  // kDone: the setter is between its wake-up call and its last store
        }
    }
}

}  // namespace vellora
