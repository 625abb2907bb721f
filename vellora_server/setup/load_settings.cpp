/*
 * Turns the stored settings, the command line and the component names into the settings the server
 * runs with. A loaded copy passes through apply_args, which overrides single values and adds
 * default log directives when there are none. try_load_settings hands a load failure back to its
 * caller, while load_settings prints it and ends the process with status 1.
 */
#include "vellora_server/setup/load_settings.h"

#include <cstdio>
#include <cstdlib>

namespace vellora::server {

void apply_args(settings::Settings& s, const ServerArgs& args, const std::vector<std::string_view>& targets) {
    s.local_mode_arg = args.local_mode;
    s.dev_mode_arg = args.dev_mode;
    settings::apply_switch_args(s);
    if (args.tracing) s.tracing = *args.tracing;
    // Only the address: whether it is used stays with http_proxy_enabled.
    if (args.http_proxy) s.preferences.set_http_proxy(*args.http_proxy);
    // Directives from the settings win, and args.log_level then has no effect. Otherwise each
    // target gets one: "vellora_tray" becomes "vellora_tray=info" when no level is given and
    // dev_mode is off. dev_mode is read here, so the switches must have been applied by now.
    if (s.log_levels.empty()) {
        // Copied as given; the logging set-up validates the level.
        std::string level = args.log_level ? *args.log_level : s.dev_mode ? "trace" : "info";
        for (auto t : targets) s.log_levels.push_back(std::string(t) + "=" + level);
    }
}

Result<settings::Settings, settings::SettingsError> try_load_settings(std::shared_ptr<platform::FileSystem> files,
                                                                      const ServerArgs& args,
                                                                      const std::vector<std::string_view>& targets) {
    std::optional<std::filesystem::path> library;
    if (args.path) library = std::filesystem::path(*args.path);
    auto loaded = settings::load_app_config(library, std::move(files));
    if (!loaded.ok()) return vellora::err(std::move(loaded).error());
    settings::Settings s = std::move(loaded).value();
    apply_args(s, args, targets);
    return s;
}

settings::Settings load_settings(std::shared_ptr<platform::FileSystem> files, const ServerArgs& args,
                                 const std::vector<std::string_view>& targets) {
    auto r = try_load_settings(std::move(files), args, targets);
    if (!r.ok()) {
        // No log output exists yet.
        std::fprintf(stderr, "Failed to load settings: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    return std::move(r).value();
}

}  // namespace vellora::server
