// The program's per-user folders and files outside the library folders. Every
// call asks the known folders anew; only port_file_path and create_app_dirs
// create folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace vellora::settings {

inline constexpr std::string_view kProductFolder = "Vellora";

struct AppDirs {
    std::filesystem::path cache_dir;   // local folder: icon_cache
    std::filesystem::path config_dir;  // roaming folder: config.json, roaming, plugins, sites
    std::filesystem::path data_dir;    // local folder: logs, server.port, server.port.lock

    // None when one of the known folders (the profile included) is unavailable.
    static std::optional<AppDirs> make(std::optional<std::string_view> name);
};

// These end the program when the known folders are unavailable.
std::filesystem::path settings_file();
std::filesystem::path roaming_dir();
std::filesystem::path icon_cache_dir();
std::filesystem::path logs_dir();
std::filesystem::path plugins_dir(bool dev_mode);
std::string plugin_file_url(std::string_view plugin_id, std::string_view file_name, bool dev_mode);
std::filesystem::path sites_dir();
// data_dir/temp: files the program writes itself and hands to a library as
// "tempfile://" sources (a pasted picture).
std::filesystem::path temp_dir();
// Makes the roaming and the local product folders, the temporary folder and
// the log folder, with missing parents, so that the first save finds them;
// every new folder is synced in its parent before it returns. The first failure.
Result<void, std::string> create_app_dirs(platform::FileSystem& files);
std::filesystem::path home_app_dir();
std::filesystem::path home_subdir(std::string_view name);

namespace port_file {
// data_dir/server.port; creates data_dir (and its parents) when it is missing.
std::filesystem::path port_file_path(platform::FileSystem& files);
// data_dir/server.port; nothing is made.
std::filesystem::path port_file_location();
}  // namespace port_file

}  // namespace vellora::settings
