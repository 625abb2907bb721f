// Completion: a one-shot "done" flag that one thread sets and one other thread
// waits on, for hand-offs where a reply channel would cost an allocation and a
// lock per message (the database writer answers every operation through one).
//
// - set() (or wake() after set_deferred()) is the setter's last access to the
//   object: once wait() returns (or is_set() gives true) the waiter may destroy
//   it, for example when it lives on the waiter's stack.
// - wait() spins for a short while first and only then sleeps; set() makes a
//   system call only when the waiter is really asleep.
// - Everything the setter wrote before set() is visible to the waiter after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vellora {

class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    void set() noexcept {
        if (set_deferred()) wake();
    }

    // set() without the wake-up call, for a setter that should not pay for it:
    // true when the waiter sleeps, and then wake() must follow, from any thread
    // (until then the waiter stays blocked and the object alive).
    bool set_deferred() noexcept { return state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping; }
    void wake() noexcept {
        state_.notify_one();
        state_.store(kReleased, std::memory_order_release);
    }

    bool is_set() const noexcept { return state_.load(std::memory_order_acquire) != kPending; }

    // Spins for up to `spin`, then sleeps until set(). When `setter_cpu` is
    // given and the setter last ran on this thread's CPU, spinning would only
    // keep it off that CPU: sleep at once.
    void wait(std::chrono::nanoseconds spin = std::chrono::microseconds(20),
              const std::atomic<int>* setter_cpu = nullptr) noexcept;

private:
    static constexpr std::uint32_t kPending = 0;
    static constexpr std::uint32_t kSleeping = 1;  // the waiter sleeps; set() must wake it
    static constexpr std::uint32_t kDone = 2;
    static constexpr std::uint32_t kReleased = 3;  // woken, and the setter is done with the object
    std::atomic<std::uint32_t> state_{kPending};
};

// A timed sleep on a 32-bit word: while `word` holds `expected`, for at most
// `timeout`, until wake_one() on it. May return early; callers look again.
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept;
void wake_one(std::atomic<std::uint32_t>& word) noexcept;

// The CPU the calling thread runs on (-1 when unknown); cheap enough for a spin loop.
int current_cpu() noexcept;

// One step of a busy wait: tells the core we are spinning.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace vellora
