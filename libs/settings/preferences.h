// The user's 25 preferences, as the preferences window of the desktop
// application edits them, with the enums and the cell captions they use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/settings/keymap.h"
#include "libs/settings/locale.h"

namespace vellora::settings {

enum class ColorTheme { light = 0, dark = 1, system = 2 };
std::string_view color_theme_text(ColorTheme theme);       // "light", "dark", "system"
std::optional<ColorTheme> parse_color_theme_lenient(std::string_view text);

struct CellInfo {
    bool filename = true;
    bool extension = true;
    bool size = true;
    bool dimensions = true;
    bool sync_status = true;
    bool link = false;

    bool operator==(const CellInfo&) const = default;
};

// The ten default ignore rules of the file watcher, built once.
const std::vector<std::string>& default_ignore_rules();

class Preferences {
public:
    Preferences();  // the defaults

    // A patch from the desktop application, as JSON text; values of the wrong
    // type are ignored, and so is text that is not JSON. Always true.
    bool apply_json(std::string_view json_text);
    std::string to_json() const;       // compact, keys in byte order
    std::string library_json() const;  // {"cache_path": ...}

    void set_http_proxy(std::optional<std::string> proxy) { http_proxy_ = std::move(proxy); }
    void set_cache_path(std::optional<std::string> path) { cache_path_ = std::move(path); }

    std::optional<std::string> effective_http_proxy() const;
    std::optional<uint64_t> effective_max_send_speed() const;
    std::optional<uint64_t> effective_max_recv_speed() const;
    std::optional<uint64_t> effective_max_cell_height() const;
    std::optional<std::filesystem::path> cache_path() const;
    std::optional<std::string> ignore_version() const { return ignore_version_; }
    std::vector<std::string> ignore_rules() const { return ignore_rules_; }

    ColorTheme color_theme() const { return color_theme_; }
    Locale locale() const { return locale_; }
    bool auto_start() const { return auto_start_; }
    bool quit_app_keep_mini() const { return quit_app_keep_mini_; }
    bool auto_update() const { return auto_update_; }
    bool enable_embed_browser() const { return enable_embed_browser_; }
    bool show_file_count() const { return show_file_count_; }
    bool zoom_on_wheel() const { return zoom_on_wheel_; }
    bool alpha_background() const { return alpha_background_; }
    uint64_t cell_space() const { return cell_space_; }
    uint64_t max_cache_size() const { return max_cache_size_; }
    CellInfo cell_info() const { return cell_info_; }
    bool pin_folders() const { return pin_folders_; }
    const Keymap& keymap() const { return keymap_; }
    Keymap& keymap() { return keymap_; }

    bool operator==(const Preferences&) const = default;

private:
    friend struct PreferencesAccess;

    ColorTheme color_theme_ = ColorTheme::system;
    Locale locale_ = Locale::Zh;
    bool auto_start_ = false;
    bool quit_app_keep_mini_ = true;
    bool auto_update_ = false;
    bool enable_embed_browser_ = true;
    bool http_proxy_enabled_ = false;
    std::optional<std::string> http_proxy_;
    bool max_send_speed_enabled_ = false;
    std::optional<uint64_t> max_send_speed_;
    bool max_recv_speed_enabled_ = false;
    std::optional<uint64_t> max_recv_speed_;
    std::optional<std::string> ignore_version_;
    bool show_file_count_ = true;
    bool zoom_on_wheel_ = true;
    bool alpha_background_ = true;
    uint64_t cell_space_ = 20;
    bool max_cell_height_enabled_ = true;
    std::optional<uint64_t> max_cell_height_ = 800;
    CellInfo cell_info_;
    bool pin_folders_ = true;
    Keymap keymap_;
    std::optional<std::string> cache_path_;
    uint64_t max_cache_size_ = 5368709120ull;
    std::vector<std::string> ignore_rules_;
};

// The JSON forms (read from the configuration, read and written for the
// desktop application).
CellInfo cell_info_from_config(const nlohmann::json& table);
CellInfo cell_info_from_json(const nlohmann::json& value);
nlohmann::json cell_info_to_json(const CellInfo& info);

Preferences preferences_from_config(const nlohmann::json& table);
bool preferences_apply_json(Preferences& prefs, const nlohmann::json& value);
nlohmann::json preferences_to_json(const Preferences& prefs);
nlohmann::json preferences_library_json(const Preferences& prefs);

namespace text {
std::string to_kebab_case(std::string_view text);
std::string to_snake_case(std::string_view text);
}  // namespace text

}  // namespace vellora::settings
