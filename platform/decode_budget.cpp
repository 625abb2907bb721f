/*
 * Accounting runs on two levels: a thread_local record of what this thread's scope holds, used
 * without a lock, and a total over all threads under mu_. reserve() adds to both; give_back_to()
 * and the end of the outermost scope take from both and wake the waiters to test for room again.
 * Only numbers are kept: no buffer is allocated or freed here.
 */
#include "platform/decode_budget.h"

namespace vellora::platform {
namespace {

// What this thread's open scope holds; one scope per thread at a time (the
// inner ones of nested decodes add to the outermost).
struct ThreadDecode {
    DecodeMemory* memory = nullptr;
    int depth = 0;
    std::uint64_t held = 0;
};
thread_local ThreadDecode t_decode;

}  // namespace

bool fits_decode_budget(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
    if (w == 0 || h == 0 || bpp == 0) return false;
    // Bounds both sides so that w * h cannot overflow: at most 2^29 * 2^29 = 2^58.
    if (w > kDecodeBudget || h > kDecodeBudget) return false;
    return w * h <= kDecodeBudget / bpp;
}

bool DecodeMemory::reserve(std::uint64_t bytes) {
    if (bytes > capacity_) return false;
    ThreadDecode& t = t_decode;
    if (t.memory != this || t.depth == 0) return true;
    // The buffers of one decode live together: their sum is what it costs.
    if (bytes > capacity_ - t.held) return false;
    std::unique_lock lock(mu_);
    // A waiting thread holds nothing here, so waiters cannot block each other. One that already
    // holds memory skips the wait, and held_ may pass the capacity: with 100, holders of 60 and 40
    // become 130 when the first grows by 30.
    if (t.held == 0) {
        ++waiting_;
        room_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= capacity_; });
        --waiting_;
    }
    held_ += bytes;
    t.held += bytes;
    return true;
}

void DecodeMemory::release(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard lock(mu_);
        held_ -= bytes;
    }
    room_.notify_all();
}

std::uint64_t DecodeMemory::thread_held() const {
    const ThreadDecode& t = t_decode;
    return t.memory == this && t.depth > 0 ? t.held : 0;
}

void DecodeMemory::give_back_to(std::uint64_t mark) {
    ThreadDecode& t = t_decode;
    if (t.memory != this || t.depth == 0 || t.held <= mark) return;
    const std::uint64_t bytes = t.held - mark;
    t.held = mark;
    release(bytes);
}

std::uint64_t DecodeMemory::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t DecodeMemory::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

DecodeMemory::Scope::Scope(DecodeMemory& memory) : memory_(memory) {
    ThreadDecode& t = t_decode;
    // A nested scope over another DecodeMemory does not take the record over, so reservations
    // there stay checks only.
    if (t.depth == 0) {
        t.memory = &memory;
        t.held = 0;
        outermost_ = true;
    }
    ++t.depth;
}

DecodeMemory::Scope::~Scope() {
    ThreadDecode& t = t_decode;
    --t.depth;
    if (!outermost_) return;
    const std::uint64_t held = t.held;
    t = ThreadDecode{};
    memory_.release(held);
}

DecodeMemory& decode_memory() {
    static DecodeMemory* memory = new DecodeMemory(kDecodeBudget);
    return *memory;
}

bool reserve_decode(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
    if (!fits_decode_budget(w, h, bpp)) return false;
    return decode_memory().reserve(w * h * bpp);
}

}  // namespace vellora::platform
