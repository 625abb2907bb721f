#include "vellora_uix/state/preferences_state.h"

#include "vellora_uix/state/records.h"

namespace vellora::uix::state {

// The settings write these records themselves, in byte order of the keys;
// read back, they are the values the tree holds.
codec::Value preferences_value(const settings::Preferences& prefs) { return sorted_value_of_text(prefs.to_json()); }

codec::Value cell_info_value(const settings::CellInfo& info) {
    codec::Value o = codec::Value::object();
    o.push("dimensions", info.dimensions);
    o.push("extension", info.extension);
    o.push("filename", info.filename);
    o.push("link", info.link);
    o.push("size", info.size);
    o.push("sync_status", info.sync_status);
    return o;
}

codec::Value keymap_value(const settings::Keymap& keymap) {
    codec::Value o = codec::Value::object();
    for (std::size_t i = 0; i < settings::Keymap::kActions; ++i)
        o.push(std::string(settings::Keymap::action_name(i)), keymap.at(i));
    o.normalize();
    return o;
}

StateChange preferences_change(codec::Value value) {
    return StateChange::merge("/settings/preferences", std::move(value));
}

StateChange sidebar_shortcuts_change(codec::Value value) {
    return StateChange::set("/sidebar/shortcuts", std::move(value));
}

}  // namespace vellora::uix::state
