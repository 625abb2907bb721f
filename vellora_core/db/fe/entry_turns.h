// EntryTurns: one operation at a time on an entry's place. Two of the same
// move at once (a double press of Delete or Restore) each read the row before
// the other wrote it, and the file and its row ended in different folders;
// the second one now waits, then reads the row the first one left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace vellora::core::db::fe {

class EntryTurns {
public:
    class [[nodiscard]] Turn {
    public:
        Turn() = default;
        Turn(Turn&& o) noexcept;
        Turn& operator=(Turn&& o) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }
        void release();

    private:
        friend class EntryTurns;
        Turn(EntryTurns* owner, std::int64_t id) : owner_(owner), id_(id) {}
        EntryTurns* owner_ = nullptr;
        std::int64_t id_ = 0;
    };

    // Waits while an operation of another thread has the entry's turn. A
    // thread that has it already takes it again.
    Turn take(std::int64_t id);

private:
    struct Holder {
        std::thread::id thread;
        int depth = 0;
    };
    std::mutex mu_;
    std::condition_variable freed_;
    std::map<std::int64_t, Holder> held_;
};

}  // namespace vellora::core::db::fe
