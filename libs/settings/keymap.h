// The desktop application's keyboard shortcuts: 36 actions, each with the text
// of its shortcuts. The texts are stored and handed back, never interpreted.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::settings {

class Keymap {
public:
    static constexpr size_t kActions = 36;

    Keymap();  // every default

    // Unknown (case-sensitive) names log a warning and change nothing.
    void set(std::string_view action, std::string text);
    // True when the name was known and now holds its default.
    bool reset_key(std::string_view action);
    std::optional<std::string_view> get(std::string_view action) const;

    static std::string_view action_name(size_t index);
    static std::string_view default_key(size_t index);
    const std::string& at(size_t index) const { return keys_[index]; }

    bool operator==(const Keymap&) const = default;

private:
    std::array<std::string, kActions> keys_;
};

// The JSON forms (read from the configuration, written for the desktop application).
Keymap keymap_from_config(const nlohmann::json& table);
nlohmann::json keymap_to_json(const Keymap& keymap);

}  // namespace vellora::settings
