/*
 * Holds the text of each action's shortcuts and converts the set to and from JSON. One constant
 * table gives the names and defaults, and an action's place in it is also its index in keys_.
 * Lookups by name go through index_of, so names must match exactly. Reading a configuration starts
 * from the defaults and replaces just the actions it names.
 */
#include "libs/settings/keymap.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "libs/settings/config_read.h"

namespace vellora::settings {

namespace {

constexpr std::string_view kLogTarget = "settings::keymap";

struct ActionDefault {
    std::string_view name;
    std::string_view key;
};

// A surplus row fails to compile, but a missing one would leave an entry with an empty name and
// key, so kActions must change together with the table.
constexpr std::array<ActionDefault, Keymap::kActions> kDefaults = {{
    {"toggle_filter_bar", "alt+f"},
    {"reveal_in", "ctrl+enter"},
    {"open_with_default", "ctrl+o"},
    {"search", "ctrl+f"},
    {"search_folder", "ctrl+e"},
    {"select_all", "ctrl+a"},
    {"deselect", "ctrl+d"},
    {"rename", "f2"},
    {"delete", "del"},
    {"delete_force", "shift+del"},
    {"copy", "ctrl+c"},
    {"paste", "ctrl+v"},
    {"copy_tags", "ctrl+shift+c"},
    {"paste_tags", "ctrl+shift+v"},
    {"esc", "esc"},
    {"enter", "enter"},
    {"next", "right,n"},
    {"prev", "left,p"},
    {"up", "up,ctrl+k"},
    {"down", "down,ctrl+j"},
    {"left", "left,ctrl+h"},
    {"right", "right,ctrl+l"},
    {"route", "tab"},
    {"view", "space"},
    {"close_view", "space"},
    {"zoom_in", "ctrl+="},
    {"zoom_out", "ctrl+-"},
    {"zoom_fit", "ctrl+0"},
    {"zoom_fit_width", "ctrl+2"},
    {"zoom_100", "ctrl+1"},
    {"rating_1", "shift+1"},
    {"rating_2", "shift+2"},
    {"rating_3", "shift+3"},
    {"rating_4", "shift+4"},
    {"rating_5", "shift+5"},
    {"rating_0", "shift+0"},
}};

std::optional<size_t> index_of(std::string_view action) {
    for (size_t i = 0; i < kDefaults.size(); ++i)
        if (kDefaults[i].name == action) return i;
    return std::nullopt;
}

}  // namespace

Keymap::Keymap() {
    for (size_t i = 0; i < kActions; ++i) keys_[i] = std::string(kDefaults[i].key);
}

// An index of kActions or more throws std::out_of_range, unlike Keymap::at, which does not check.
std::string_view Keymap::action_name(size_t index) { return kDefaults.at(index).name; }
std::string_view Keymap::default_key(size_t index) { return kDefaults.at(index).key; }

void Keymap::set(std::string_view action, std::string text) {
    if (auto i = index_of(action)) {
        // An empty text is stored like any other; get then returns an empty view, not none.
        keys_[*i] = std::move(text);
        return;
    }
    log::warn(kLogTarget, "Set unexpected field: " + std::string(action));
}

bool Keymap::reset_key(std::string_view action) {
    if (auto i = index_of(action)) {
        keys_[*i] = std::string(kDefaults[*i].key);
        return true;
    }
    log::warn(kLogTarget, "Reset unexpected field: " + std::string(action));
    return false;
}

std::optional<std::string_view> Keymap::get(std::string_view action) const {
    // The view points into keys_, so it must not be used after the action is set or reset or the
    // Keymap is gone.
    if (auto i = index_of(action)) return std::string_view(keys_[*i]);
    return std::nullopt;
}

Keymap keymap_from_config(const nlohmann::json& table) {
    Keymap km;
    if (!table.is_object()) return km;
    for (const auto& [key, value] : table.items()) {
        // A null keeps the default.
        if (value.is_null() || value.is_object() || value.is_array()) continue;
        // Scalars are taken as text: {"rename": 5} stores "5". An unknown name gets as far as set,
        // which logs it and changes nothing.
        if (auto text = config_text(value)) km.set(key, std::move(*text));
    }
    return km;
}

nlohmann::json keymap_to_json(const Keymap& keymap) {
    nlohmann::json out = nlohmann::json::object();
    // Defaults are written too, so reading the result back with keymap_from_config gives an equal
    // Keymap.
    for (size_t i = 0; i < Keymap::kActions; ++i) out[std::string(Keymap::action_name(i))] = keymap.at(i);
    return out;
}

}  // namespace vellora::settings
