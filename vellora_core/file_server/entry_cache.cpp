#include "vellora_core/file_server/entry_cache.h"

namespace vellora::core::file_server {

namespace {

// The look under the mutex takes a few microseconds: a short spin is
// cheaper than sleeping on the lock and being woken.
std::unique_lock<std::mutex> lock_briefly(std::mutex& mu) {
    for (int i = 0; i < 200; ++i) {
        if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(mu);
}

}  // namespace

bool EntryCache::still_valid(const std::string& db_path, std::uint64_t begun_before) {
    if (looks_done_ > begun_before) return last_ok_;
    const std::uint64_t number = looks_begun_.fetch_add(1) + 1;
    // Read-only, so that a missing file is never made anew.
    if (!conn_ && !open_failed_) {
        auto c = db::sqlite::Connection::open(db::sqlite::file_uri(db_path) + "?mode=ro");
        if (c.ok()) {
            conn_.emplace(std::move(c).value());
        } else {
            open_failed_ = true;
        }
    }
    std::int64_t version = -1;
    if (conn_) {
        if (auto st = conn_->prepare("PRAGMA data_version"); st.ok()) {
            if (auto has = st->step(); has.ok() && *has) version = st->get_int64(0);
        }
    }
    if (version < 0 || version != seen_version_) {
        kept_.clear();
        ++drops_;
        seen_version_ = version;
    }
    looks_done_ = number;
    last_ok_ = version >= 0;
    return last_ok_;
}

void EntryCache::release() {
    std::lock_guard l(mu_);
    conn_.reset();
    open_failed_ = true;
    kept_.clear();
    ++drops_;
}

Result<std::optional<db::Entry>, Error> EntryCache::get(const std::string& db_path, std::int64_t id,
                                                        const Read& read) {
    const std::uint64_t begun = looks_begun_.load();
    std::uint64_t drops = 0;
    {
        auto l = lock_briefly(mu_);
        if (!still_valid(db_path, begun)) return read();
        if (auto it = kept_.find(id); it != kept_.end()) return std::optional<db::Entry>(it->second);
        drops = drops_;
    }
    auto r = read();
    if (r.ok() && *r) {
        std::lock_guard l(mu_);
        // A drop since the look may have been for a commit this read missed.
        if (drops_ == drops) {
            if (kept_.size() >= kMaxKept) kept_.clear();
            kept_.emplace(id, **r);
        }
    }
    return r;
}

}  // namespace vellora::core::file_server
