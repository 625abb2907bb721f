// Stored thumbnails' bytes copied once into a memory file each, so that a
// whole answer goes out by sendfile instead of being copied into the socket
// at every request. A body answers only for the very record the thumbnail
// store handed out when it was made: the store hands out a new record
// whenever the row may have changed, and a record that is gone never
// matches again (it is held weakly, so no other record can take its
// address meanwhile). A record is made a body the second time it is asked
// for, so rows the store does not keep cost no memory file. The server's
// sweep drops the bodies not used for a moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/unique_fd.h"
#include "vellora_core/db/model.h"

namespace vellora::core::file_server {

class ThumbBodies {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kIdle{2};

    // The memory file holding `record`'s bytes; none while it is not made
    // (the first time) or when it cannot be.
    std::shared_ptr<const platform::UniqueFd> body(const std::string& key,
                                                   const std::shared_ptr<const db::ThumbRecord>& record);
    // Drops what was not used for kIdle; when to sweep next, none while nothing is kept.
    std::optional<Clock::time_point> sweep(Clock::time_point now);
    // Called, outside the lock, when something is kept while nothing was.
    // Set before any use.
    void on_first_kept(std::function<void()> f) { on_first_kept_ = std::move(f); }

private:
    struct Kept {
        std::weak_ptr<const db::ThumbRecord> record;
        std::shared_ptr<const platform::UniqueFd> fd;  // none: seen once
        std::size_t size = 0;
        Clock::time_point used;
    };
    // Under mu_.
    void forget(std::unordered_map<std::string, Kept>::iterator it);
    void make_room();

    static constexpr std::size_t kMaxKept = 64;
    static constexpr std::size_t kMaxBytes = 16u << 20;
    std::mutex mu_;
    std::unordered_map<std::string, Kept> kept_;
    std::size_t bytes_ = 0;
    std::function<void()> on_first_kept_;
};

}  // namespace vellora::core::file_server
