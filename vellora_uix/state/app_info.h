// One program that can open a file, as the open-with list offers it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellora::uix::state {

struct AppInfo {
    std::string app_name;
    std::filesystem::path app_path;
    std::optional<std::filesystem::path> icon_path;  // the 16-pixel icon file
    friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

}  // namespace vellora::uix::state
