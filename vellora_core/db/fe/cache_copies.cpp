/*
 * Keeps a locked map from a running key to each creation's copy: an emptied slot means placed, an
 * erased key means ended. start() hands out a claim on one slot, place() empties it and end()
 * erases it; after stop(), start() and place() are refused.
 */
#include "vellora_core/db/fe/cache_copies.h"

#include <utility>

namespace vellora::core::db::fe {

CacheCopies::Claim::Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}

CacheCopies::Claim& CacheCopies::Claim::operator=(Claim&& o) noexcept {
    if (this != &o) {
        // Ends the claim held so far, or its slot would stay and wait_ended() would run to its
        // limit.
        end();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = o.key_;
    }
    return *this;
}

void CacheCopies::Claim::end() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    owner_->claims_.erase(key_);
    owner_->ended_.notify_all();
    owner_ = nullptr;
}

bool CacheCopies::Claim::place() {
    if (!owner_) return true;
    std::lock_guard lock(owner_->mu_);
    if (owner_->stopped_) return false;
    owner_->claims_[key_].reset();
    return true;
}

CacheCopies::Claim CacheCopies::start(Copy copy) {
    std::lock_guard lock(mu_);
    if (stopped_) return Claim{};
    const std::uint64_t key = next_++;
    claims_.emplace(key, std::move(copy));
    return Claim{this, key};
}

std::vector<CacheCopies::Copy> CacheCopies::unplaced() const {
    std::vector<Copy> out;
    for (const auto& [key, copy] : claims_)
        if (copy) out.push_back(*copy);
    return out;
}

std::vector<CacheCopies::Copy> CacheCopies::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return unplaced();
}

std::vector<CacheCopies::Copy> CacheCopies::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, limit, [&] { return claims_.empty(); });
    // A claim placed but not yet ended prolongs the wait, yet its copy is not in the result.
    return unplaced();
}

}  // namespace vellora::core::db::fe
