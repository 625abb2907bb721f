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
        auto it = owner_->held_.find(id_);
        if (it != owner_->held_.end() && --it->second.depth == 0) owner_->held_.erase(it);
    }
    owner_->freed_.notify_all();
    owner_ = nullptr;
}

EntryTurns::Turn EntryTurns::take(std::int64_t id) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] {
        auto it = held_.find(id);
        return it == held_.end() || it->second.thread == me;
    });
    auto& h = held_[id];
    h.thread = me;
    ++h.depth;
    return Turn{this, id};
}

}  // namespace vellora::core::db::fe
