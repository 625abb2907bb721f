// EntryTurns: one operation at a time on an entry's place. Two of the same
// move at once (a double press of Delete or Restore) each read the row before
// the other wrote it, and the file and its row ended in different folders;
// the second one now waits, then reads the row the first one left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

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

    // Waits while another operation has the entry's turn. Operations take
    // the turn of their own entry only, once: none waits holding another.
    Turn take(std::int64_t id);

private:
    std::mutex mu_;
    std::condition_variable freed_;
    std::set<std::int64_t> held_;
};

}  // namespace vellora::core::db::fe
