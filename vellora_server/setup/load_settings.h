// Settings as the server starts with them: the settings files and VL_
// variables, then the command line's overrides and the default log directives.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/settings/settings.h"
#include "vellora_server/setup/server_args.h"

namespace vellora::server {

// The names under which the program's components log, in this order.
inline constexpr std::array<std::string_view, 5> kModuleTargets = {
    "vellora_core", "vellora_uix", "vellora_server", "vellora_tray", "curl_http"};

// The command line's overrides and default directives applied to loaded settings.
void apply_args(settings::Settings& settings, const ServerArgs& args, const std::vector<std::string_view>& targets);

// The files are read through `files`.
Result<settings::Settings, settings::SettingsError> try_load_settings(std::shared_ptr<platform::FileSystem> files,
                                                                      const ServerArgs& args,
                                                                      const std::vector<std::string_view>& targets);
// Ends the process with "Failed to load settings: <error>" when loading fails.
settings::Settings load_settings(std::shared_ptr<platform::FileSystem> files, const ServerArgs& args,
                                 const std::vector<std::string_view>& targets);

}  // namespace vellora::server
