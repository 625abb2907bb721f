// Master files kept open between requests, so that a file asked for again
// costs the one stat the route takes anyway instead of an open, a stat and a
// close. A kept descriptor answers only while that fresh stat names the
// same file unchanged (device, inode, mode, inode change time): an open
// descriptor pins its inode, so equal numbers mean the same file, never a
// new one that took a freed number. The server's sweep closes what was
// not used for a moment, so a deleted file's space or an unmounted disk is
// not held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/file_server/response.h"
#include "vellora_core/util/error.h"

namespace vellora::core::file_server {

class OpenFiles {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kIdle{2};

    // The kept descriptor of `path` when `seen` (its stat taken just now
    // through `files`) names the file it holds.
    std::shared_ptr<const OpenFile> find(platform::FileSystem& files, const std::string& path,
                                         const platform::FsStat& seen);
    // Keeps `file`, opened from `path` after `seen` was taken, when it is the file `seen` names.
    void keep(platform::FileSystem& files, const std::string& path, const platform::FsStat& seen,
              std::shared_ptr<const OpenFile> file);
    // Closes what was not used for kIdle; when to sweep next, none while nothing is kept.
    std::optional<Clock::time_point> sweep(Clock::time_point now);
    // Called, outside the lock, when a file is kept while none was: the
    // sweep may be waiting without a time limit then. Set before any use.
    void on_first_kept(std::function<void()> f) { on_first_kept_ = std::move(f); }

private:
    struct Kept {
        platform::FileSystem* files = nullptr;
        std::shared_ptr<const OpenFile> file;
        platform::FsStat stat;
        Clock::time_point used;
    };
    static constexpr std::size_t kMaxKept = 64;
    std::mutex mu_;
    std::unordered_map<std::string, Kept> kept_;
    std::function<void()> on_first_kept_;
};

}  // namespace vellora::core::file_server
