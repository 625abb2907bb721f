#include "vellora_uix/engine/engine.h"

#include <array>
#include <chrono>
#include <random>

#include "base/log.h"
#include "base/thread_guard.h"
#include "libs/keystore/key.h"
#include "libs/settings/app_dirs.h"
#include "libs/system_api/services.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/connection/manager.h"
#include "vellora_core/entry_state/processor.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/syncer/worker/install.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/providers.h"
#include "platform/file_system.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_core/thumbs/store.h"
#include "vellora_uix/engine/account.h"
#include "vellora_uix/engine/application.h"

namespace vellora::uix {

namespace {

constexpr auto kWait = std::chrono::milliseconds(100);
constexpr auto kTickEvery = std::chrono::milliseconds(200);

// One handler failing must not end the engine: log it as the panic hook would.
template <class F>
void guarded(F&& f) {
    thread::run_guarded(std::forward<F>(f));
}

struct Dispatch {
    Application& app;
    bool& exit;
    EventSource source;

    void operator()(protocol::Command& c) {
        if (std::holds_alternative<protocol::command::Shutdown>(c)) exit = true;
        app.handle_command(std::move(c));
    }
    void operator()(protocol::Event& e) { app.handle_event(std::move(e), source); }
    void operator()(protocol::message::Request& r) { app.handle_request(r.seq, std::move(r.request)); }
    void operator()(protocol::message::Response& r) { app.reply(r.seq, std::move(r.response)); }
    void operator()(protocol::message::Patch&) {}  // forwarded by the caller
    void operator()(protocol::message::Internal& m) {
        auto* own = dynamic_cast<InternalMessage*>(m.message.get());
        if (own) app.handle_internal(std::move(own->value));
    }
};

void main_loop(std::unique_ptr<Application> app, Receiver<Message> first, Receiver<Message> second,
               Sender<Message> outbound, Clock& clock) {
    std::minstd_rand rng(std::random_device{}());
    auto last_tick = clock.steady_now();
    bool exit = false;
    while (!exit) {
        std::array<const Waitable*, 2> order{&first, &second};
        if (rng() & 1) std::swap(order[0], order[1]);
        std::optional<Message> message;
        EventSource source = EventSource::Client;
        const auto take = [&](const Waitable* w) {
            auto* rx = w == &first ? &first : &second;
            auto got = rx->try_recv();
            if (!got.ok()) return false;
            message = std::move(got).value();
            source = rx == &second ? EventSource::Relay : EventSource::Client;
            return true;
        };
        // A message already queued is taken at once: under load the wait's
        // bookkeeping on both channels' locks would cost more than the message.
        if (!take(order[0]) && !take(order[1])) {
            auto waited = wait_any(std::span<const Waitable* const>(order), clock.steady_now() + kWait, clock);
            if (waited.ok()) (void)take(order[*waited]);
        }
        if (!message) {
            guarded([&] { app->tick(); });
            last_tick = clock.steady_now();
            guarded([&] { app->collect_garbage(); });
            continue;
        }
        if (auto* patch = std::get_if<protocol::message::Patch>(&*message)) {
            (void)outbound.send(Message(std::move(*patch)));
        } else {
            guarded([&] { std::visit(Dispatch{*app, exit, source}, *message); });
        }
        // After Shutdown the library is closed: a tick would ask it for what its pages show.
        if (!exit && clock.steady_now() - last_tick >= kTickEvery) {
            guarded([&] { app->tick(); });
            last_tick = clock.steady_now();
        }
    }
    app.reset();
    first.reset();
    second.reset();
}

}  // namespace

Result<EngineHandle, StartError> start(settings::Settings settings, std::optional<core::library::RuntimeHandle> runtime,
                                       Services services) {
    // Every library's key store opens with the configured key; a malformed one must
    // not silently fall back to the built-in key and strand stores written with it.
    auto key = keystore::KeySetting::from_setting(settings.keystore_key);
    if (!key) {
        log::error("vellora_uix", "Failed to start app", {{"error", "keystore_key is not 64 hexadecimal digits"}});
        return err(StartError{});
    }
    // The per-user folders exist before anything saves into them.
    // The machine's file system under the library's operations, the key
    // stores and the settings' saves.
    if (!services.file_system) services.file_system = platform::linux_file_system();
    if (auto made = settings::create_app_dirs(*services.file_system); !made.ok()) {
        log::error("vellora_uix", "Failed to create the application folders", {{"error", made.error()}});
    }

    // The cloud account over the library's own login and logout.
    if (!services.account) services.account = make_library_account();

    // The core's services, composed once for every library the engine opens.
    auto providers = std::make_shared<core::library::Providers>();
    providers->keystore_key = *key;
    providers->file_system = services.file_system;
    settings.files = providers->file_system;
    // The desktop's services over the same file system; the library's
    // thumbnails and icons come from their shell images.
    if (!services.system) services.system = system_api::linux_services(providers->file_system);
    providers->sources.system = services.system;
    providers->sources.temp_root = settings::temp_dir();
    core::http::install(*providers);
    core::http::configure_client(settings.dev_mode, settings.ca_file);
    core::http::install_cloud(*providers, settings.client_id, settings.app_key);
    core::authenticator::install(*providers);
    core::connection::install(*providers, core::connection::ConnectionSettings{settings.ca_file});
    core::task::jobs::install(*providers);
    core::search::install(*providers);
    providers->design_readers = core::media::library_design_readers(providers->file_system);
    core::thumbs::install(*providers);
    core::img::make_thumbnail::install(*providers);
    core::entry_state::install(*providers);
    core::blocks::install(*providers);
    core::syncer::install(*providers);
    core::file_server::ServerSettings file_server;
    file_server.allowed_origins = settings.allowed_origins;
    file_server.local_server_port = services.local_server_port;
    core::file_server::install(*providers, std::move(file_server));

    auto [in_tx, in_rx] = Channel<Message>::unbounded();
    auto [out_tx, out_rx] = Channel<Message>::unbounded();
    auto [ready_tx, ready_rx] = oneshot<bool>();
    auto served = services.served;
    try {
        auto t = thread::spawn(
            "MainLoop", [settings = std::move(settings), runtime = std::move(runtime), services = std::move(services),
                         providers = std::shared_ptr<const core::library::Providers>(std::move(providers)),
                         first_tx = in_tx, first_rx = std::move(in_rx), outbound = out_tx,
                         ready = std::move(ready_tx), served = std::move(served)]() mutable {
                auto [second_tx, second_rx] = Channel<Message>::unbounded();
                EngineSenders senders{first_tx, std::move(second_tx)};
                first_tx.reset();
                auto app = Application::create(std::move(senders), outbound, std::move(settings), std::move(runtime),
                                               std::move(services), std::move(providers));
                if (!app.ok()) {
                    log::error("vellora_uix", "Failed to start app", {{"error", app.error().log_debug()}});
                    return;
                }
                if (!ready.send(true).ok()) return;
                guarded([&] {
                    // The plugin list may be fetched: not before the port is served.
                    if (served) (void)served->recv();
                    (*app)->load_plugins();
                });
                Clock& clock = (*app)->clock();
                main_loop(std::move(app).value(), std::move(first_rx), std::move(second_rx), std::move(outbound), clock);
            });
        t.detach();
    } catch (const std::system_error&) {
        return err(StartError{});
    }
    out_tx.reset();
    if (!ready_rx.recv().ok()) return err(StartError{});
    return EngineHandle{protocol::EngineInput(std::move(in_tx)), protocol::EngineOutput(std::move(out_rx))};
}

}  // namespace vellora::uix
