/*
 * Keeps opened files by path and hands them out again while a fresh stat still matches. find looks
 * a path up and drops an entry that no longer fits, keep adds a newly opened file, and sweep lets
 * go of entries left unused; the three share one map under one mutex.
 */
#include "vellora_core/file_server/open_files.h"

#include "vellora_core/file_server/kept_by_use.h"

namespace vellora::core::file_server {

namespace {

bool same_file(const platform::FsStat& a, const platform::FsStat& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.changed == b.changed;
}

}  // namespace

std::shared_ptr<const OpenFile> OpenFiles::find(platform::FileSystem& files, const std::string& path,
                                                const platform::FsStat& seen) {
    std::lock_guard l(mu_);
    auto it = kept_.find(path);
    if (it == kept_.end()) return nullptr;
    // An entry kept through another FileSystem object does not answer, even when its stat is
    // equal.
    if (it->second.files != &files || !same_file(it->second.stat, seen)) {
        kept_.erase(it);
        return nullptr;
    }
    it->second.used = Clock::now();
    return it->second.file;
}

void OpenFiles::keep(platform::FileSystem& files, const std::string& path, const platform::FsStat& seen,
                     std::shared_ptr<const OpenFile> file) {
    // The path may have been replaced between the stat and the open.
    auto st = files.fstat(file->fd());
    if (!st.ok() || st->is_dir() || !same_file(*st, seen)) return;
    bool first = false;
    {
        std::lock_guard l(mu_);
        first = kept_.empty();
        // Makes room only for a new path; replacing an entry does not grow the map.
        if (kept_.size() >= kMaxKept && !kept_.count(path)) kept_.erase(least_recently_used(kept_));
        kept_[path] = Kept{&files, std::move(file), *st, Clock::now()};
    }
    if (first && on_first_kept_) on_first_kept_();
}

std::optional<OpenFiles::Clock::time_point> OpenFiles::sweep(Clock::time_point now) {
    std::lock_guard l(mu_);
    return sweep_unused(kept_, now, kIdle, [](const Kept&) {});
}

}  // namespace vellora::core::file_server
