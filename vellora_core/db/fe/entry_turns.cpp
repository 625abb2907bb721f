/*
 * Blocks a caller until the entry's id can join the shared `held_` set, and hands out a Turn whose
 * release takes it out again.
 */
#include "vellora_core/db/fe/entry_turns.h"

#include <utility>

namespace vellora::core::db::fe {

EntryTurns::Turn::Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}

EntryTurns::Turn& EntryTurns::Turn::operator=(Turn&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = o.id_;
    }
    return *this;
}

void EntryTurns::Turn::release() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mu_);
        owner_->held_.erase(id_);
    }
    // Waiters for different ids share one condition variable, so waking a single one could pick
    // the wrong waiter.
    owner_->freed_.notify_all();
    owner_ = nullptr;
}

EntryTurns::Turn EntryTurns::take(std::int64_t id) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return held_.insert(id).second; });
    return Turn{this, id};
}

}  // namespace vellora::core::db::fe
