#include "vellora_uix/plugins/service.h"

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "base/timer.h"
#include "platform/file_system.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/plugins/repository.h"
#include "vellora_uix/state/app_state.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;
namespace rq = protocol::request;

PluginService::PluginService(std::shared_ptr<platform::FileSystem> files, fs::path dir, Scheduler scheduler)
    : files_(std::move(files)), dir_(std::move(dir)), scheduler_(std::move(scheduler)) {
    if (!scheduler_) {
        scheduler_ = [](std::chrono::seconds delay, Job job) { core::task::timer::run_after(delay, std::move(job)); };
    }
}

std::chrono::seconds PluginService::refresh_delay(bool first) {
    return first ? std::chrono::seconds(5) : std::chrono::seconds(7200);
}

state::PluginState PluginService::load(bool dev_mode, const std::string& endpoint) {
    return load_from_file(*files_, dev_mode, endpoint, dir_);
}

codec::Value PluginService::plugins_value(const state::PluginState& st, const std::string& client_version) {
    return list_plugins(st, client_version, dir_);
}

void PluginService::plugin_request(PageContext& ctx, std::uint64_t seq, protocol::Request request) {
    enum class Kind { Install, Uninstall, Upgrade };
    Kind kind = Kind::Install;
    std::string id;
    if (auto* r = std::get_if<rq::InstallPlugin>(&request)) {
        id = r->plugin_id;
    } else if (auto* u = std::get_if<rq::UninstallPlugin>(&request)) {
        kind = Kind::Uninstall;
        id = u->plugin_id;
    } else if (auto* g = std::get_if<rq::UpgradePlugin>(&request)) {
        kind = Kind::Upgrade;
        id = g->plugin_id;
    } else {
        return;
    }
    const auto failed = [&] { reply_on(ctx.outbound, seq, error_reply(Error::plugin_install().message())); };
    // Only a plugin the repository offers is installed or removed.
    const auto& repo = ctx.app_state.plugins.repository;
    auto entry = repo ? repo->plugins.find(id) : decltype(repo->plugins.end()){};
    if (!repo || entry == repo->plugins.end()) return failed();
    {
        // Two tasks on one plugin folder would race: the second is refused.
        std::lock_guard lock(busy_->mu);
        if (!busy_->ids.insert(id).second) return failed();
    }
    ctx.pool.execute([kind, id, plugin = entry->second, files = files_, dir = dir_, endpoint = ctx.app_state.hosts.plugins,
                      dev_mode = ctx.app_state.settings.dev_mode, tx = ctx.senders.first, out = ctx.outbound, seq,
                      generation = ctx.generation, busy = busy_] {
        Result<void, Error> done = kind == Kind::Uninstall
                                       ? uninstall(*files, dir, id)
                                       : install(*files, endpoint, dir, id, plugin, kind == Kind::Upgrade);
        if (done) {
            post(tx, Outcome{generation, outcome::PluginsUpdate{std::nullopt, load_installed(*files, dev_mode, dir)}});
        } else if (kind != Kind::Uninstall) {
            log::error(kPluginsTarget, "failed to install plugin", {{"error", done.error().log_debug()}});
        }
        {
            std::lock_guard lock(busy->mu);
            busy->ids.erase(id);
        }
        reply_on(out, seq, done ? ok(state::plugins::plugin_value(plugin)) : error_reply(done.error().message()));
    });
}

void PluginService::schedule_refresh(PageContext& ctx) {
    if (pending_->exchange(true)) return;
    const auto delay = refresh_delay(!refreshed_once_);
    refreshed_once_ = true;
    scheduler_(delay, [files = files_, dir = dir_, endpoint = ctx.app_state.hosts.plugins, dev_mode = ctx.app_state.settings.dev_mode,
                       tx = ctx.senders.first, generation = ctx.generation, pending = pending_] {
        auto repository = fetch_remote_manifest(*files, dir, endpoint);
        post(tx, Outcome{generation, outcome::PluginsUpdate{std::move(repository), load_installed(*files, dev_mode, dir)}});
        pending->store(false);
        post(tx, internal::SchedulePluginRefresh{});
    });
}

void install(Services& services, std::shared_ptr<platform::FileSystem> files, fs::path dir) {
    // At start no install runs yet: whatever staging is left is a killed one's.
    remove_stale_staging(*files, dir);
    services.plugins = std::make_shared<PluginService>(std::move(files), std::move(dir));
}

}  // namespace vellora::uix::plugins
