// The programs offered for "open with": the system's handlers of a file's
// extension, each with a 16-pixel icon file made once per program name in
// the icon cache folder (with 32- and 96-pixel ones beside it). The lists
// are kept per lower-cased extension for the life of the engine.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "vellora_uix/engine/services.h"
#include "vellora_uix/plugins/resample.h"
#include "vellora_uix/state/app_info.h"

namespace vellora::system_api {
struct Services;
struct AppInfoRow;
}  // namespace vellora::system_api
namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::plugins {

inline constexpr std::string_view kSystemAppsTarget = "vellora_uix::app::system_apps";

class SystemApps {
public:
    // One program's icon, small (fitted into 32) or large (into 96).
    using IconSource = std::function<Result<Rgba, std::string>(const system_api::AppInfoRow& app, bool large)>;

    // The icon source is the system's icons through the image reader when
    // none is given; the icon files are written through `files`.
    SystemApps(const system_api::Services& system, std::shared_ptr<platform::FileSystem> files,
               std::filesystem::path icon_dir, IconSource icons = {});

    // None when the system cannot list the programs; nothing is cached then.
    std::optional<std::vector<state::AppInfo>> associated_apps(const std::filesystem::path& path);

private:
    std::optional<std::filesystem::path> make_icons(const std::filesystem::path& dir, const system_api::AppInfoRow& app);

    const system_api::Services& system_;
    std::shared_ptr<platform::FileSystem> files_;
    std::filesystem::path icon_dir_;
    IconSource icons_;
    std::shared_mutex mu_;
    std::unordered_map<std::string, std::vector<state::AppInfo>> cache_;
};

// Writes the picture at `side` pixels (fitted) as an 8-bit RGBA PNG file.
Result<void, std::string> write_icon(platform::FileSystem& files, const Rgba& image, std::uint32_t side,
                                     const std::filesystem::path& path);

// Plugs the open-with list into the engine's services.
void install(Services& services, std::shared_ptr<const system_api::Services> system, std::shared_ptr<platform::FileSystem> files,
             std::filesystem::path icon_dir);

}  // namespace vellora::uix::plugins
