#include "base/completion.h"

#include <sched.h>

#include <thread>

namespace vellora {

int current_cpu() noexcept { return sched_getcpu(); }

void Completion::wait(std::chrono::nanoseconds spin, const std::atomic<int>* setter_cpu) noexcept {
    if (spin.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + spin;
        for (unsigned i = 1;; ++i) {
            if (is_set()) return;
            if (setter_cpu && (i & 15) == 1) {
                int c = setter_cpu->load(std::memory_order_relaxed);
                if (c >= 0 && c == current_cpu()) break;
            }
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
            std::this_thread::yield();  // kDone: woken early; the wake-up call is on its way
        }
    }
}

}  // namespace vellora
