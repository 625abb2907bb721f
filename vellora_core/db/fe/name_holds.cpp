/*
 * Folds a name's ASCII letters to lower case and keeps it, paired with its folder id, in a set
 * guarded by one mutex. try_hold inserts the pair and the Hold's release erases it. A Hold points
 * back at its NameHolds, which must outlive it.
 */
#include "vellora_core/db/fe/name_holds.h"

namespace vellora::core::db::fe {

NameHolds::Hold::Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}

NameHolds::Hold& NameHolds::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        // Must come first: once key_ is overwritten, the old name could no longer be erased from
        // held_.
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
    }
    return *this;
}

void NameHolds::Hold::release() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mu_);
        owner_->held_.erase(key_);
    }
    owner_ = nullptr;
}

namespace {
NameHolds::Key key_of(std::int64_t parent_id, std::string_view name) {
    NameHolds::Key key{parent_id, std::string(name)};
    for (char& c : key.second)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}
}  // namespace

bool NameHolds::Hold::covers(std::int64_t parent_id, std::string_view name) const {
    return owner_ && key_ == key_of(parent_id, name);
}

NameHolds::Hold NameHolds::try_hold(std::int64_t parent_id, std::string_view name) {
    Key key = key_of(parent_id, name);
    std::lock_guard lock(mu_);
    if (!held_.insert(key).second) return Hold{};
    return Hold{this, std::move(key)};
}

}  // namespace vellora::core::db::fe
