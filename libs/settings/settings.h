// Settings: the per-user state that outlives a run. Loaded from the global
// config.json, the open library's .vellora/config.json and the VL_ environment
// variables (in that order, later sources winning), saved back to both files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/settings/preferences.h"
#include "platform/file_system.h"

namespace vellora::settings {

enum class SettingsErrorKind { Config, Io, Json };

struct SettingsError {
    SettingsErrorKind kind;
    std::string detail;
    std::string message() const;
};

struct Settings {
    std::vector<std::string> libraries;
    std::filesystem::path library_path;
    Preferences preferences;
    // Read from any source, never written by the program.
    bool local_mode = false;
    bool dev_mode = false;
    // The command line's own switches, when given: they hold over every other
    // source, for each library the process opens, not only the first.
    std::optional<bool> local_mode_arg;
    std::optional<bool> dev_mode_arg;
    std::optional<std::string> tracing;
    std::vector<std::string> log_levels;
    // Web origins besides the server's own that may reach the local server
    // (for example a development server of the desktop application).
    std::vector<std::string> allowed_origins;
    // The key store's key as 64 hex digits; unset means the built-in key.
    // A secret: never logged, never written back.
    std::optional<std::string> keystore_key;
    // The cloud client credential (`client_id`, `app_key`: secrets, never
    // logged) and a PEM file of trust anchors used instead of the system's
    // roots. Like the key, read only from the environment (VL_CLIENT_ID,
    // VL_APP_KEY, VL_CA_FILE) and the global file; none is built in.
    std::optional<std::string> client_id;
    std::optional<std::string> app_key;
    std::optional<std::string> ca_file;
    // Not persisted.
    std::filesystem::path log_path;
    // What saves go through: the loader's; none (settings never loaded) means the machine's.
    std::shared_ptr<platform::FileSystem> files;
    bool dirty = false;

    Settings() = default;
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
    Settings(Settings&& other) noexcept;
    Settings& operator=(Settings&& other) noexcept;
    ~Settings();  // saves one last time when dirty
};

// The global file: `settings_file()` (config_dir/config.json), read through
// `files`, which the loaded settings keep for their saves.
Result<Settings, SettingsError> load_app_config(std::optional<std::filesystem::path> library_path,
                                                std::shared_ptr<platform::FileSystem> files);
// Writes when `force` or dirty; clears dirty once both files are written. A
// file that is there but cannot be read fails the save, so the keys the
// program does not write are never lost to a read error.
Result<void, SettingsError> save(Settings& settings, bool force);
void save_if_dirty(Settings& settings);
bool is_dirty(const Settings& settings);
// The command line's switches kept in `settings`, over what the sources gave.
void apply_switch_args(Settings& settings);
void add_library(Settings& settings, std::string_view path);
void remove_library(Settings& settings, std::string_view path);

// library_path/.vellora/config.json
std::filesystem::path library_settings_file(const std::filesystem::path& library_path);

}  // namespace vellora::settings
