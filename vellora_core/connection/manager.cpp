#include "vellora_core/connection/manager.h"

#include <shared_mutex>
#include <system_error>

#include "base/log.h"
#include "base/thread_guard.h"
#include "platform/environment.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::connection {

namespace {

constexpr std::string_view kConnTarget = "vellora_core::connection::connection_impl";
using records::ConnectionState;

}  // namespace

bool websocket_disabled_by_env() {
    auto v = platform::env_text("VL_DISABLE_WEBSOCKET");
    return v && (*v == "true" || *v == "1");
}

std::chrono::seconds reconnect_delay(std::uint64_t n) {
    return std::chrono::seconds(n < 10 ? (std::uint64_t{1} << n) + 1 : 300);
}

struct ConnectionImpl::Inner {
    std::mutex mu;  // held by start, stop and the handling of one event
    std::shared_ptr<WebSocket> websocket;
    Sender<RemoteNotification> notifier;
    std::shared_ptr<Heartbeat> heartbeat;
    mutable std::shared_mutex state_mu;
    ConnectionState state = ConnectionState::Init;
    std::atomic<bool> use_http{false};
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> failures{0};
    RunAfter run_after;

    void notify(RemoteNotification n) { (void)notifier.send(std::move(n)); }

    // The change is sent while the state's lock is held, so the core sees the changes in order.
    void set_state(ConnectionState next) {
        std::unique_lock l(state_mu);
        if (state == next) return;
        state = next;
        notify(remote_notification::ConnectionStateChanged{next});
    }

    // The cycle itself comes as a HeartbeatTick, run by the event loop without the lock.
    void start_heartbeat() { (void)heartbeat->set_running(); }

    void reconnect() {
        const std::uint64_t n = failures.fetch_add(1);
        const auto delay = reconnect_delay(n);
        log::info(kConnTarget, "WS reconnect " + std::to_string(n) + " times, schedule next within " +
                                   std::to_string(delay.count()) + " secs");
        run_after(delay, task::Job([ws = std::weak_ptr<WebSocket>(websocket), started = started] {
                      if (!started->load()) return;
                      if (auto w = ws.lock()) w->start();
                  }));
        if (!use_http.load() && n >= 6) {
            log::info(kConnTarget, "WS connect failed for " + std::to_string(n) + " times, try HTTP connection");
            use_http = true;
            start_heartbeat();
        }
    }

    // `live`: the link that posted it still runs. What a stopped link reports
    // (its ending, a session finishing late) is no longer the library's state;
    // the cloud's notices go on all the same. True: a heartbeat cycle is due,
    // which the caller runs after releasing the lock.
    bool handle_event(ConnectionEvent e, bool live) {
        const bool http = use_http.load();
        switch (e) {
            case ConnectionEvent::NewEvent: notify(remote_notification::NewEvent{}); return false;
            case ConnectionEvent::AccountChanged: notify(remote_notification::AccountChanged{}); return false;
            case ConnectionEvent::HashtreeChanged: notify(remote_notification::HashtreeChanged{true}); return false;
            case ConnectionEvent::HashtreeUnchanged: notify(remote_notification::HashtreeChanged{false}); return false;
            default: break;
        }
        if (!live) return false;
        switch (e) {
            case ConnectionEvent::NewEvent:
            case ConnectionEvent::AccountChanged:
            case ConnectionEvent::HashtreeChanged:
            case ConnectionEvent::HashtreeUnchanged: break;
            case ConnectionEvent::HeartbeatTick: return true;
            case ConnectionEvent::HttpConnecting:
                if (http) set_state(ConnectionState::Connecting);
                break;
            case ConnectionEvent::HttpConnected:
                if (http) set_state(ConnectionState::Connected);
                break;
            case ConnectionEvent::HttpFailed:
                if (http) set_state(ConnectionState::Failed);
                break;
            case ConnectionEvent::HttpDisconnected:
                if (http) set_state(ConnectionState::Disconnected);
                break;
            case ConnectionEvent::WsConnecting:
                if (!http) set_state(ConnectionState::Connecting);
                break;
            case ConnectionEvent::WsConnected:
                set_state(ConnectionState::Connected);
                failures = 0;
                if (http) {
                    heartbeat->stop_heartbeat();
                    use_http = false;
                }
                break;
            case ConnectionEvent::WsFailed: reconnect(); break;
            case ConnectionEvent::WsDisconnected:
                if (http) break;
                set_state(ConnectionState::Connecting);
                use_http = true;
                start_heartbeat();
                reconnect();
                break;
        }
        return false;
    }
};

namespace {

void conn_event_loop(Receiver<ConnectionEvent> events, Receiver<std::monostate> stop,
                     std::shared_ptr<ConnectionImpl::Inner> inner) {
    while (true) {
        auto ready = wait_any({&stop, &events}, std::chrono::steady_clock::now() + std::chrono::hours(24));
        if (!ready.ok()) continue;
        if (*ready == 0) break;
        auto e = events.try_recv();
        if (!e.ok()) {
            // A closed event channel stays ready: only the stop ends the loop.
            if (e.error().kind == RecvErrorKind::disconnected) {
                (void)stop.recv();
                break;
            }
            continue;
        }
        bool cycle = false;
        {
            std::lock_guard l(inner->mu);
            // A stop that came after the event was taken: it was the stopped link's.
            if (stop.try_recv().ok()) {
                (void)inner->handle_event(*e, false);
                break;
            }
            cycle = inner->handle_event(*e, inner->started->load());
        }
        // The request runs without the lock: a slow cloud holds neither start, stop nor state.
        if (cycle) inner->heartbeat->beat();
    }
    log::info(kConnTarget, "Connection event loop is shutting down ...");
}

}  // namespace

ConnectionImpl::ConnectionImpl(Sender<RemoteNotification> notifier, std::shared_ptr<Authenticator> authenticator,
                               std::shared_ptr<http::ApiClient> api, config::Config config,
                               library::RuntimeHandle runtime, ConnectionOptions options)
    : inner_(std::make_shared<Inner>()) {
    auto [tx, rx] = Channel<ConnectionEvent>::unbounded();
    events_ = std::move(rx);
    if (options.timer) {
        inner_->run_after = [timer = options.timer](std::chrono::seconds d, task::Job job) {
            timer->run_after(d, std::move(job));
        };
    } else {
        inner_->run_after = [](std::chrono::seconds d, task::Job job) { task::timer::run_after(d, std::move(job)); };
    }
    inner_->websocket = std::make_shared<WebSocket>(tx, authenticator, std::move(config), std::move(runtime),
                                                    options.websocket);
    inner_->heartbeat = std::make_shared<Heartbeat>(tx, std::move(authenticator), std::move(api), inner_->run_after,
                                                    options.heartbeat_timeout);
    inner_->notifier = std::move(notifier);
    inner_->use_http = options.disable_websocket ? *options.disable_websocket : websocket_disabled_by_env();
}

ConnectionImpl::~ConnectionImpl() {
    // Dropping the stop sender ends the event loop.
    std::lock_guard l(stop_mu_);
    stop_tx_.reset();
}

void ConnectionImpl::start() {
    {
        // Left queued by the link of the last stop: not the news of the new one.
        std::lock_guard l(inner_->mu);
        if (!inner_->started->load())
            for (auto e = events_.try_recv(); e.ok(); e = events_.try_recv()) (void)inner_->handle_event(*e, false);
    }
    auto [stop_tx, stop_rx] = Channel<std::monostate>::bounded(1);
    try {
        std::thread t = thread::spawn("conn-event-loop", [events = events_, stop = std::move(stop_rx), inner = inner_]() mutable {
            conn_event_loop(std::move(events), std::move(stop), std::move(inner));
        });
        t.detach();
    } catch (const std::system_error& e) {
        log::error(kConnTarget, "Failed to start the connection event loop", {{"error", e.what()}});
        return;
    }
    {
        std::lock_guard l(inner_->mu);
        inner_->started->store(true);
        if (inner_->use_http.load()) {
            log::info(kConnTarget, "Starting HTTP connection ...");
            inner_->start_heartbeat();
        } else {
            log::info(kConnTarget, "Starting WS connection ...");
            inner_->websocket->start();
            // A session that came up after the last stop goes on; its own news was not applied.
            if (inner_->websocket->state() == ConnectionState::Connected) inner_->set_state(ConnectionState::Connected);
        }
    }
    std::lock_guard l(stop_mu_);
    stop_tx_ = std::move(stop_tx);  // an earlier loop ends when its sender goes
}

void ConnectionImpl::stop() {
    {
        std::lock_guard l(inner_->mu);
        const bool was_started = inner_->started->exchange(false);
        if (inner_->use_http.load()) {
            log::info(kConnTarget, "Stopping HTTP connection ...");
            inner_->heartbeat->stop_heartbeat();
        } else {
            log::info(kConnTarget, "Stopping WS connection ...");
            (void)inner_->websocket->stop();
        }
        // No link is left, and what the stopped one reports from now on is not applied.
        if (was_started) inner_->set_state(ConnectionState::Disconnected);
    }
    std::optional<Sender<std::monostate>> tx;
    {
        std::lock_guard l(stop_mu_);
        tx.swap(stop_tx_);
    }
    if (tx) (void)tx->try_send(std::monostate{});
}

records::ConnectionState ConnectionImpl::state() const {
    std::shared_lock l(inner_->state_mu);
    return inner_->state;
}

bool ConnectionImpl::http_mode() const { return inner_->use_http.load(); }
std::uint64_t ConnectionImpl::failures() const { return inner_->failures.load(); }

void install(library::Providers& providers, ConnectionSettings settings) {
    providers.make_connection = [settings](Sender<RemoteNotification> notifier, std::shared_ptr<Authenticator> auth,
                                           std::shared_ptr<CloudApi> cloud, config::Config cfg,
                                           library::RuntimeHandle runtime) -> std::shared_ptr<CloudConnection> {
        // A library in local mode talks to no cloud at all.
        if (cfg.local_mode()) return nullptr;
        auto api = std::dynamic_pointer_cast<http::ApiClient>(cloud);
        ConnectionOptions options;
        options.websocket.ca_file = settings.ca_file;
        return std::make_shared<ConnectionImpl>(std::move(notifier), std::move(auth), std::move(api), std::move(cfg),
                                                std::move(runtime), std::move(options));
    };
}

}  // namespace vellora::core::connection
