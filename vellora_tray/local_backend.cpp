#include "vellora_tray/local_backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "platform/file_system.h"
#include "vellora_server/server.h"
#include "vellora_server/setup/init_logging.h"
#include "vellora_server/setup/load_settings.h"
#include "vellora_server/setup/server_args.h"
#include "vellora_tray/ui/fatal.h"
#include "vellora_uix/actions/manager.h"
#include "vellora_uix/engine/engine.h"
#include "vellora_uix/nav/event_handling.h"
#include "vellora_uix/nav/navigation.h"
#include "vellora_uix/pages/factory.h"
#include "vellora_uix/plugins/service.h"
#include "vellora_uix/plugins/system_apps.h"
#include "libs/settings/app_dirs.h"
#include "libs/system_api/services.h"
#include "vellora_core/search/segment_words.h"

namespace vellora::tray {

namespace {

constexpr const char* kTarget = "vellora_tray::server";
// How long the stop waits for the engine to close its library.
constexpr auto kLibraryCloseLimit = std::chrono::minutes(2);

// What the server thread owns; the runtime goes with it when the thread ends.
struct ServerState {
    std::unique_ptr<vellora::server::Runtime> runtime;
    vellora::server::ServerArgs args;
    settings::Settings settings;
    protocol::EngineInput input;
    protocol::EngineOutput output;
};

}  // namespace

PreparedServer LocalBackend::prepare(const std::vector<std::string>& args, Sender<protocol::Event> peer_events,
                                     Sender<protocol::Command> peer_commands) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    auto matches = vellora::server::command_line().parse_or_exit(static_cast<int>(argv.size()), argv.data());
    auto server_args = vellora::server::ServerArgs::from_matches(matches);
    std::vector<std::string_view> targets(vellora::server::kModuleTargets.begin(), vellora::server::kModuleTargets.end());
    settings::Settings settings = vellora::server::load_settings(files_, server_args, targets);

    PreparedServer prepared;
    vellora::server::LoggingOptions logging;
    auto guards = vellora::server::init_logging(settings, files_, logging);
    if (guards) {
        prepared.log_guard = std::make_shared<vellora::server::LogGuards>(std::move(guards).value());
    } else {
        std::fprintf(stderr, "Failed to set up logging: %s\n", guards.error().message().c_str());
    }
    prepared.dev_mode = settings.dev_mode;
    // The one file system under the engine, its libraries and its services.
    std::shared_ptr<platform::FileSystem> files = files_;
    // The library's open makes a folder that is not there; the log says so,
    // since a mistyped --path otherwise starts an empty library without a word.
    if (auto st = files_->stat(settings.library_path);
        !st && st.error() == std::errc::no_such_file_or_directory) {
        log::info("vellora_tray::server",
                  "The library folder does not exist and is made: " + settings.library_path.string());
    }

    auto state = std::make_shared<ServerState>();
    state->runtime = vellora::server::create_runtime(2);
    // The engine's services are composed here, each subsystem adding its own;
    // the core's providers are composed where the engine starts.
    uix::Services services;
    services.file_system = files;
    // The desktop's services over the same file system: the clipboard, the shell and its images.
    services.system = system_api::linux_services(files);
    auto server_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    services.local_server_port = server_port;
    auto [served_tx, served_rx] = oneshot<bool>();
    services.served = std::make_shared<OneshotReceiver<bool>>(std::move(served_rx));
    prepared.served = [tx = std::make_shared<OneshotSender<bool>>(std::move(served_tx))] { (void)tx->send(true); };
    auto navigation = std::make_shared<uix::nav::RouterNavigation>(std::make_unique<uix::pages::PagesFactory>(files));
    services.navigation = navigation;
    services.events = std::make_shared<uix::nav::LibraryEventHandling>(navigation);
    services.actions = std::make_shared<uix::actions::ActionManager>();
    uix::plugins::install(services, files, settings::plugins_dir(settings.dev_mode));
    uix::plugins::install(services, services.system, files, settings::icon_cache_dir());
    services.tokenizer = [](const std::string& text) {
        std::vector<uix::Token> out;
        for (auto& w : core::search::segment_words(text)) out.push_back(uix::Token{std::move(w.word), w.freq});
        return out;
    };
    auto engine = uix::start(settings, std::nullopt, std::move(services));
    if (!engine) fatal(engine.error().message());
    engine->output.add_event_listener(std::move(peer_events));
    engine->output.add_command_listener(std::move(peer_commands));
    state->args = std::move(server_args);
    state->settings = std::move(settings);
    state->input = engine->input;
    state->output = std::move(engine->output);

    prepared.serve = [state, server_port](Receiver<TrayCommand> commands, ShutdownReceiver stop,
                             Sender<std::uint16_t> port) mutable -> Result<void, std::string> {
        protocol::EngineInput input = state->input;
        vellora::server::ServerOptions options;
        options.bound_port = server_port;
        auto r = vellora::server::run_server(*state->runtime, state->args, state->settings, state->input,
                                             std::move(state->output), std::move(commands), std::move(stop),
                                             std::move(port), std::move(options));
        if (!r) return err(r.error().message());
        // The engine drops its end of the input channel once its library is closed; the
        // port-file lock must outlive that, so the stop waits here.
        input.send_command(protocol::command::Shutdown{});
        auto until = std::chrono::steady_clock::now() + kLibraryCloseLimit;
        while (!input.is_closed()) {
            if (std::chrono::steady_clock::now() > until) {
                log::error(kTarget, "The engine did not close its library in time.");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        state.reset();
        return {};
    };
    return prepared;
}

}  // namespace vellora::tray
