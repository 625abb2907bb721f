// The user's preferences and key map as the interface reads them from the
// state tree: "/settings/preferences", and the sidebar shortcuts that depend
// on them.
#pragma once

#include "libs/codec/value.h"
#include "libs/settings/keymap.h"
#include "libs/settings/preferences.h"
#include "vellora_uix/state/client_state.h"

namespace vellora::uix::state {

// 25 members, every one present (absent optionals null).
codec::Value preferences_value(const settings::Preferences& prefs);
codec::Value cell_info_value(const settings::CellInfo& info);  // six booleans
codec::Value keymap_value(const settings::Keymap& keymap);     // 36 key texts

// Merge at "/settings/preferences": only members that differ make patches.
StateChange preferences_change(codec::Value value);
// Set at "/sidebar/shortcuts".
StateChange sidebar_shortcuts_change(codec::Value value);

}  // namespace vellora::uix::state
