// The JSON forms of the settings records, for the .cpp files that read and
// write them. Only the forward declarations of the JSON library come in here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "libs/settings/keymap.h"
#include "libs/settings/preferences.h"

namespace vellora::settings {

// Configuration reads, after the lenient rules of the settings sources.
std::optional<std::string> config_text(const nlohmann::json& v);
std::optional<bool> config_bool(const nlohmann::json& v);
std::optional<int64_t> config_int(const nlohmann::json& v);
// `over` merged onto `base`: objects member by member, recursively; anything else replaced.
void config_merge(nlohmann::json& base, const nlohmann::json& over);

Keymap keymap_from_config(const nlohmann::json& table);
nlohmann::json keymap_to_json(const Keymap& keymap);

CellInfo cell_info_from_config(const nlohmann::json& table);
CellInfo cell_info_from_json(const nlohmann::json& value);
nlohmann::json cell_info_to_json(const CellInfo& info);

Preferences preferences_from_config(const nlohmann::json& table);
bool preferences_apply_json(Preferences& prefs, const nlohmann::json& value);
nlohmann::json preferences_to_json(const Preferences& prefs);
nlohmann::json preferences_library_json(const Preferences& prefs);

}  // namespace vellora::settings
