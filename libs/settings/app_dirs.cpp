/*
 * Works out where the program keeps its per-user files and creates the folders a first start
 * needs. The path functions go through app_dirs or profile_dir, which ask the platform's known
 * folders on each call and abort the program when those are unavailable; AppDirs::make reports the
 * same case as an empty optional instead. Environment variables can replace the plugin and site
 * folders. create_app_dirs and port_file_path do their disk work through the file system they are
 * given.
 */
#include "libs/settings/app_dirs.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/known_folders.h"

namespace vellora::settings {

namespace fs = std::filesystem;
using platform::KnownFolder;

namespace {

[[noreturn]] void fatal(std::string_view message) {
    log::error("settings::dirs", message);
    // abort runs no destructors or exit handlers, so the message is flushed before it.
    log::flush();
    std::abort();
}

AppDirs app_dirs() {
    auto dirs = AppDirs::make(kProductFolder);
    if (!dirs) fatal("Failed to get the application folders");
    return *dirs;
}

// Needs the profile folder alone, so it still works when the application data folders are
// unavailable.
fs::path profile_dir() {
    auto p = platform::known_folders().path(KnownFolder::Profile);
    if (!p) fatal("Failed to get user home dir");
    return *p;
}

}  // namespace

std::optional<AppDirs> AppDirs::make(std::optional<std::string_view> name) {
    auto& folders = platform::known_folders();
    auto profile = folders.path(KnownFolder::Profile);
    auto roaming = folders.path(KnownFolder::RoamingAppData);
    auto local = folders.path(KnownFolder::LocalAppData);
    if (!profile || !roaming || !local) return std::nullopt;
    // The order must follow the fields of AppDirs: cache, config, data. Cache and data share the
    // local folder.
    AppDirs d{*local, *roaming, *local};
    if (name) {
        d.cache_dir /= *name;
        d.config_dir /= *name;
        d.data_dir /= *name;
    }
    return d;
}

fs::path settings_file() { return app_dirs().config_dir / "config.json"; }
fs::path roaming_dir() { return app_dirs().config_dir / "roaming"; }
fs::path icon_cache_dir() { return app_dirs().cache_dir / "icon_cache"; }
fs::path logs_dir() { return app_dirs().data_dir / "logs"; }

fs::path plugins_dir(bool dev_mode) {
    // Checked before the executable is looked up. A variable that is set but empty counts as set
    // and gives an empty path.
    if (auto v = platform::env_text("VL_PLUGIN_PATH")) return fs::path(*v);
    if (dev_mode) {
        auto exe = platform::known_folders().executable_path();
        if (!exe) fatal("Failed to get the executable path");
        fs::path p = *exe;
        // Drops the file name and two folders: /src/target/debug/vellora-tray becomes /src. An
        // executable at /a/b reaches the root after two steps and ends the program on the third.
        for (int i = 0; i < 3; ++i) {
            if (!p.has_relative_path()) fatal("The executable path has too few ancestors");
            p = p.parent_path();
        }
        return p / "vellora_app" / "app" / "plugins";
    }
    return app_dirs().config_dir / "plugins";
}

std::string plugin_file_url(std::string_view plugin_id, std::string_view file_name, bool dev_mode) {
    fs::path p = plugins_dir(dev_mode) / plugin_id / file_name;
    // POSIX paths are bytes; anything that is not UTF-8 becomes U+FFFD.
    return "file://" + utf8::lossy(p.native());
}

fs::path sites_dir() {
    if (auto v = platform::env_text("VL_SITES_PATH")) return fs::path(*v);
    return app_dirs().config_dir / "sites";
}

fs::path temp_dir() { return app_dirs().data_dir / "temp"; }

Result<void, std::string> create_app_dirs(platform::FileSystem& files) {
    const AppDirs d = app_dirs();
    // The data folder first: the port file needs it whatever becomes of the rest.
    const std::vector<fs::path> dirs{d.data_dir, d.cache_dir, temp_dir(), logs_dir(), d.config_dir};
    // Made together, each parent synced once after all are there: one journal
    // commit covers them instead of one per folder.
    auto made = platform::create_directories(files, dirs);
    if (made.ok()) return {};
    // The error carries no folder of its own here, so the first listed path that is not a
    // directory is named with it.
    for (const fs::path& p : dirs) {
        if (auto st = files.stat(p); !st.ok() || !st.value().is_dir()) return err(p.string() + ": " + made.error().message());
    }
    // Every folder is there although the call failed, so the data folder stands in as the path.
    return err(d.data_dir.string() + ": " + made.error().message());
}

fs::path home_app_dir() { return profile_dir() / kProductFolder; }
fs::path home_subdir(std::string_view name) { return profile_dir() / name; }

namespace port_file {

fs::path port_file_location() { return app_dirs().data_dir / "server.port"; }

fs::path port_file_path(platform::FileSystem& files) {
    fs::path data = app_dirs().data_dir;
    // Once the folder exists a call costs one stat and creates nothing.
    if (!files.stat(data).ok()) (void)platform::create_directories(files, data);  // a failure shows up when the file is opened
    return data / "server.port";
}

}  // namespace port_file

}  // namespace vellora::settings
