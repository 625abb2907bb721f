// Pacing for the tests of steps that meet on one content: a word one side
// gives the other, and a thumbnail store whose first look waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vellora_core/context/thumbnail_store.h"

namespace vellora::core::entry_state::testing {

// One side's word to the other, given once; a wait on it gives up after `for_at_most`.
class Signal {
public:
    void give() {
        {
            std::lock_guard l(mu_);
            given_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::seconds for_at_most) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, for_at_most, [&] { return given_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool given_ = false;
};

// The content's store as one sharer's step sees it: its first look for a
// stored picture is held back until a new picture was sent (for a while at
// most: a sender that has to wait for the step never sends meanwhile).
class HeldLook final : public ThumbnailStoreOver {
public:
    explicit HeldLook(std::shared_ptr<ThumbnailStore> below) : ThumbnailStoreOver(std::move(below)) {}
    Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string& key) override {
        auto got = below().get_thumb(key);
        if (!held_.exchange(true)) {
            looked.give();
            sent.wait(std::chrono::seconds(3));
        }
        return got;
    }
    Signal looked, sent;

private:
    std::atomic<bool> held_{false};
};

}  // namespace vellora::core::entry_state::testing
