// Known folders under a test's own temporary folder, installed for the
// lifetime of the object; records how often each folder was asked for.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "platform/known_folders.h"

namespace vellora::fakes {

class FakeKnownFolders : public platform::KnownFolders {
public:
    explicit FakeKnownFolders(const std::filesystem::path& root)
        : profile(root / "home"), roaming(root / "roaming"), local(root / "local") {
        platform::set_known_folders(this);
    }
    ~FakeKnownFolders() override { platform::set_known_folders(nullptr); }

    std::optional<std::filesystem::path> path(platform::KnownFolder folder) const override {
        ++calls[folder];
        switch (folder) {
            case platform::KnownFolder::Profile: return profile;
            case platform::KnownFolder::RoamingAppData: return roaming;
            case platform::KnownFolder::LocalAppData: return local;
        }
        return std::nullopt;
    }
    std::optional<std::filesystem::path> executable_path() const override {
        ++exe_calls;
        return executable;
    }

    std::optional<std::filesystem::path> profile, roaming, local, executable;
    mutable std::map<platform::KnownFolder, int> calls;
    mutable int exe_calls = 0;
};

}  // namespace vellora::fakes
