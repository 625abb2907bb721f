/*
 * A key passes through body() twice before it gets a descriptor: the first call plants an entry
 * without one, the second writes the file outside the lock and checks the entry again before
 * storing it. bytes_ is the sum of the sizes in kept_, so whatever removes an entry must subtract
 * its size.
 */
#include "vellora_core/file_server/thumb_bodies.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "vellora_core/file_server/kept_by_use.h"

namespace vellora::core::file_server {

namespace {

// The bytes in a fresh memory file; none when it cannot be made.
std::shared_ptr<const platform::UniqueFd> memory_file(const std::vector<std::uint8_t>& bytes) {
    platform::UniqueFd fd(::memfd_create("vellora-thumb", MFD_CLOEXEC));
    if (!fd.valid()) return nullptr;
    std::size_t done = 0;
    // A short write moves on by what was taken, and EINTR retries from the same place. The
    // descriptor's own offset ends up behind the data, so readers must give theirs.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        done += static_cast<std::size_t>(n);
    }
    return std::make_shared<const platform::UniqueFd>(std::move(fd));
}

}  // namespace

void ThumbBodies::forget(std::unordered_map<std::string, Kept>::iterator it) {
    bytes_ -= it->second.size;
    kept_.erase(it);
}

// Runs before an insertion: at 64 entries one goes, and the new one makes 64 again.
void ThumbBodies::make_room() {
    while (!kept_.empty() && (kept_.size() >= kMaxKept || bytes_ > kMaxBytes)) forget(least_recently_used(kept_));
}

std::shared_ptr<const platform::UniqueFd> ThumbBodies::body(const std::string& key,
                                                            const std::shared_ptr<const db::ThumbRecord>& record) {
    // The limit for one record is 4 MiB, so at least four bodies fit.
    if (!record || record->data.empty() || record->data.size() > kMaxBytes / 4) return nullptr;
    const auto now = Clock::now();
    {
        std::unique_lock l(mu_);
        auto it = kept_.find(key);
        // An expired record locks to null and so differs from the non-null one asked for.
        if (it == kept_.end() || it->second.record.lock() != record) {
            // First sight of this record: remembered only.
            if (it != kept_.end()) forget(it);
            const bool first = kept_.empty();
            make_room();
            kept_.emplace(key, Kept{record, nullptr, 0, now});
            // The callback may call back into this class, which would deadlock under mu_.
            l.unlock();
            if (first && on_first_kept_) on_first_kept_();
            return nullptr;
        }
        it->second.used = now;
        if (it->second.fd) return it->second.fd;
    }
    // Two threads may both get here; the later one's file is returned but not kept.
    auto made = memory_file(record->data);
    if (!made) return nullptr;
    std::lock_guard l(mu_);
    auto it = kept_.find(key);
    if (it != kept_.end() && !it->second.fd && it->second.record.lock() == record) {
        it->second.fd = made;
        it->second.size = record->data.size();
        bytes_ += it->second.size;
        // Room is made among the others; this one was just used.
        while (bytes_ > kMaxBytes && kept_.size() > 1) forget(least_recently_used(kept_, &key));
    }
    return made;
}

std::optional<ThumbBodies::Clock::time_point> ThumbBodies::sweep(Clock::time_point now) {
    std::lock_guard l(mu_);
    return sweep_unused(kept_, now, kIdle, [this](const Kept& k) { bytes_ -= k.size; });
}

}  // namespace vellora::core::file_server
