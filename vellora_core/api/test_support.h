// Shared pieces of the operation tests: a temporary folder and a watcher
// ignore list that records what was locked and released.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "vellora_core/context/services.h"
#include "vellora_core/fs/test_dir.h"

namespace vellora::core::api::testing {

using fs::testing::TempDir;

class RecordingIgnores : public WatchIgnores {
public:
    bool is_ignored_path(const std::filesystem::path& path) const override {
        std::lock_guard lock(mu_);
        for (const auto& p : ignored_names)
            if (path.filename() == p) return true;
        return false;
    }
    Result<Token, Error> lockdown(std::vector<std::filesystem::path> paths) override {
        std::lock_guard lock(mu_);
        if (fail_next) {
            fail_next = false;
            return err(Error::wrap(ErrorKind::WatchFileError, "watch failed", "WatchError"));
        }
        Token t = ++next_;
        held[t] = paths;
        for (auto& p : paths) locked.push_back(p);
        return t;
    }
    void release(Token token) override {
        std::lock_guard lock(mu_);
        held.erase(token);
    }
    std::size_t held_count() const {
        std::lock_guard lock(mu_);
        return held.size();
    }

    std::vector<std::string> ignored_names;
    std::vector<std::filesystem::path> locked;
    std::map<Token, std::vector<std::filesystem::path>> held;
    bool fail_next = false;

private:
    mutable std::mutex mu_;
    Token next_ = 0;
};

}  // namespace vellora::core::api::testing
