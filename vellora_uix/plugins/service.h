// The engine's plugin service: the listing, the install, uninstall and
// upgrade tasks on the engine's pool, and the background reload of the
// repository. It keeps no copy of the plugin state: every result goes back
// to the engine as a PluginsUpdate, which replaces the engine's own.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vellora_uix/engine/services.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::plugins {

class PluginService final : public Plugins {
public:
    using Job = std::function<void()>;
    // Runs a job after a delay on another thread.
    using Scheduler = std::function<void(std::chrono::seconds, Job)>;

    // `dir` is the plugins folder of the mode, reached through `files`; the
    // scheduler is the process's timer when none is given.
    PluginService(std::shared_ptr<platform::FileSystem> files, std::filesystem::path dir, Scheduler scheduler = {});

    state::PluginState load(bool dev_mode, const std::string& endpoint) override;
    codec::Value plugins_value(const state::PluginState& state, const std::string& client_version) override;
    void plugin_request(PageContext& ctx, std::uint64_t seq, protocol::Request request) override;
    void schedule_refresh(PageContext& ctx) override;

    // 5 s before the first reload, 7200 s before each later one.
    static std::chrono::seconds refresh_delay(bool first);

private:
    struct Busy {
        std::mutex mu;
        std::set<std::string> ids;
    };
    std::shared_ptr<platform::FileSystem> files_;
    std::filesystem::path dir_;
    Scheduler scheduler_;
    std::shared_ptr<Busy> busy_ = std::make_shared<Busy>();
    bool refreshed_once_ = false;
    // One reload chain at a time: set while a reload waits or runs.
    std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

// Plugs the plugin service into the engine's services.
void install(Services& services, std::shared_ptr<platform::FileSystem> files, std::filesystem::path dir);

}  // namespace vellora::uix::plugins
