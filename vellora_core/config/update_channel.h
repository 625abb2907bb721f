// The release channel of this client: "VL_UPDATE_CHANNEL" when set, else
// from the running version ("beta", "alpha" or "stable").
#pragma once

#include <string>
#include <string_view>

namespace vellora::core::config {

std::string update_channel();
// The rule itself, for a given environment value and running version.
std::string update_channel_for(const char* env_value, std::string_view client_version);

}  // namespace vellora::core::config
