// The one memory budget of every image decoder in the process. A decoder
// checks a header's sizes against it before it allocates anything, and the
// decodes running at once share it: a decode whose first buffer does not fit
// beside what the others hold waits until they end, so eight large files
// decoded together cost what one does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vellora::platform {

// No decoder allocates more than this many bytes for one picture.
inline constexpr std::uint64_t kDecodeBudget = 536870912;

// True when w x h pixels of `bpp` bytes fit the budget (and none is 0).
bool fits_decode_budget(std::uint64_t w, std::uint64_t h, std::uint64_t bpp);

// Memory held by the decodes of several threads. A thread's reservations
// live until its outermost scope ends, and together they stay within the
// capacity. Only a thread's first reservation
// waits (for the others to leave room, or to end); later ones of the same
// scope are added at once, so a decode never waits for itself.
class DecodeMemory {
public:
    explicit DecodeMemory(std::uint64_t capacity) : capacity_(capacity) {}

    // Over the capacity, or over what this thread's scope has left of it:
    // false, nothing more held. Outside any scope of this thread it is a
    // check only.
    bool reserve(std::uint64_t bytes);

    // What this thread's scope holds now (0 outside one).
    std::uint64_t thread_held() const;
    // Gives back what this thread's scope reserved since it held `mark`
    // (thread_held() then): the reservations of a decode that failed, whose
    // buffers are freed, so that the decode tried after it is not counted
    // for them too.
    void give_back_to(std::uint64_t mark);

    // Reserved by all threads now; threads waiting for room.
    std::uint64_t held() const;
    std::size_t waiting() const;

    class Scope {
    public:
        explicit Scope(DecodeMemory& memory);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DecodeMemory& memory_;
        bool outermost_ = false;
    };

private:
    void release(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable room_;
    std::uint64_t held_ = 0;
    std::size_t waiting_ = 0;
};

// The process's decodes, with room for one budget.
DecodeMemory& decode_memory();

// A scope over the process's decode memory.
class DecodeScope {
public:
    DecodeScope() : scope_(decode_memory()) {}

private:
    DecodeMemory::Scope scope_;
};

// A decode tried before another: once it failed and its buffers are freed,
// failed() gives back what it reserved, so the process's decode memory
// holds only what is alive.
class DecodeAttempt {
public:
    DecodeAttempt() : mark_(decode_memory().thread_held()) {}
    void failed() { decode_memory().give_back_to(mark_); }

private:
    std::uint64_t mark_;
};

// Reserves w x h x bpp bytes of the process's decode memory; false when they
// do not fit the budget.
bool reserve_decode(std::uint64_t w, std::uint64_t h, std::uint64_t bpp);

}  // namespace vellora::platform
