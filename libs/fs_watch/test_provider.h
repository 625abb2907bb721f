// A provider of the tests' own: what "the library" and "the disk" say is
// set by the test; every emitted event is recorded.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "libs/fs_watch/event.h"

namespace vellora::fs_watch::testing {

struct ScriptedWorld {
    std::mutex mu;
    std::map<std::filesystem::path, PathInfo> library, disk;
    std::vector<FsEvent> seen;
    // Counts lookups in both maps, including those that find nothing.
    int queries = 0;
};

class ScriptedProvider final : public PathInfoProvider {
public:
    // The world is shared, so a test can keep its own pointer and read `seen` and `queries` after
    // the provider has been used.
    explicit ScriptedProvider(std::shared_ptr<ScriptedWorld> w) : w_(std::move(w)) {}
    std::optional<PathInfo> info_in_library(const std::filesystem::path& p) override { return look(w_->library, p); }
    std::optional<PathInfo> info_on_disk(const std::filesystem::path& p) override { return look(w_->disk, p); }
    void on_event(const FsEvent& e) override {
        std::lock_guard l(w_->mu);
        w_->seen.push_back(e);
    }

private:
    std::optional<PathInfo> look(std::map<std::filesystem::path, PathInfo>& m, const std::filesystem::path& p) {
        // std::mutex is not recursive, so a caller must not hold mu here; both info functions call
        // in without it.
        std::lock_guard l(w_->mu);
        ++w_->queries;
        auto it = m.find(p);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
    std::shared_ptr<ScriptedWorld> w_;
};

// `seconds` counts from the system clock's epoch, so files made with the default have equal times
// and can differ only by index.
inline PathInfo file_info(std::uint64_t index, int seconds = 0) {
    return PathInfo{PathInfo::Kind::File, std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), index, {}, {}};
}
inline PathInfo folder_info(std::uint64_t index) {
    return PathInfo{PathInfo::Kind::Folder, {}, index, {}, {}};
}

}  // namespace vellora::fs_watch::testing
