/*
 * A one-shot hand-off runs on one atomic word: the waiter spins, then marks itself asleep and
 * blocks, and the setter's exchange reveals whether a wake-up is owed. A separate pair of futex
 * calls offers timed sleeping on any 32-bit word.
 */
#include "base/completion.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <thread>

namespace vellora {

int current_cpu() noexcept { return sched_getcpu(); }

// The kernel reads the atomic's address as a plain 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept {
    if (timeout.count() <= 0) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    // The remainder stays below one second, as timespec requires: 1500 ms becomes 1 s and
    // 500000000 ns.
    ts.tv_nsec = static_cast<long>((timeout - secs).count());
    // A plain futex: no lock around it, so waking costs one system call.
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Completion::wait(std::chrono::nanoseconds spin, const std::atomic<int>* setter_cpu) noexcept {
    if (spin.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + spin;
        for (unsigned i = 1;; ++i) {
            if (is_set()) return;
            // Checked on rounds 1, 17, 33 and so on; a negative CPU number never ends the spin.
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
        // Only kReleased ends the sleep: on kDone, wake() may still have to notify and store, so
        // the caller must not free the object yet.
        if (s == kReleased) return;
        if (s == kSleeping) {
            state_.wait(kSleeping, std::memory_order_acquire);
        } else {
            std::this_thread::yield();  // kDone: woken early; the wake-up call is on its way
        }
    }
}

}  // namespace vellora
