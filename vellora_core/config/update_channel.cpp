/*
 * Picks the release channel from the environment value, else from the version's suffix.
 */
#include "vellora_core/config/update_channel.h"

#include <cstdlib>

#include "base/utf8.h"
#include "vellora_core/config/hosts.h"

namespace vellora::core::config {

std::string update_channel_for(const char* env_value, std::string_view client_version) {
    // Null or invalid UTF-8 falls through to the version; an empty value is returned as it is.
    if (env_value && utf8::is_valid(env_value)) return env_value;
    // Checked before alpha, so "1.0.0-alpha-beta" gives beta.
    if (client_version.find("-beta") != std::string_view::npos) return "beta";
    if (client_version.find("-alpha") != std::string_view::npos) return "alpha";
    return "stable";
}

std::string update_channel() {
    return update_channel_for(std::getenv("VL_UPDATE_CHANNEL"), client_version());
}

}  // namespace vellora::core::config
