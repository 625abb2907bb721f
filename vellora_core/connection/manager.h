// The connection manager of one open library: it owns both links to the
// cloud's notices (the WebSocket and the HTTP heartbeat), of which one is
// active at a time (the mode). Its thread "conn-event-loop" takes their
// connection events one by one, keeps the library's ConnectionState,
// forwards the notices to the core event loop, reconnects the WebSocket with
// an exponential back-off and falls back to the heartbeat when it keeps
// failing or is disconnected.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/timer.h"
#include "vellora_core/config/config.h"
#include "vellora_core/connection/events.h"
#include "vellora_core/connection/heartbeat.h"
#include "vellora_core/connection/websocket.h"
#include "vellora_core/context/cloud_services.h"
#include "vellora_core/http/client.h"
#include "vellora_core/library/runtime.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::connection {

struct ConnectionOptions {
    WebSocketOptions websocket;
    std::chrono::milliseconds heartbeat_timeout{std::chrono::seconds(30)};
    // The delayed-closure timer of reconnects and heartbeat cycles; the
    // process's own when null (tests give one on a manual clock).
    std::shared_ptr<task::Timer> timer;
    // HTTP mode from the start; none: VL_DISABLE_WEBSOCKET decides.
    std::optional<bool> disable_websocket;
};

// VL_DISABLE_WEBSOCKET is exactly "true" or "1".
bool websocket_disabled_by_env();
// The back-off before the WebSocket retry after n earlier failures: 2^n + 1 s below 10, then 300 s.
std::chrono::seconds reconnect_delay(std::uint64_t n);

class ConnectionImpl final : public CloudConnection {
public:
    ConnectionImpl(Sender<RemoteNotification> notifier, std::shared_ptr<Authenticator> authenticator,
                   std::shared_ptr<http::ApiClient> api, config::Config config, library::RuntimeHandle runtime,
                   ConnectionOptions options = {});
    ~ConnectionImpl() override;

    void start() override;
    void stop() override;
    // Read under the state's own lock, so a heartbeat in progress never holds a reader.
    records::ConnectionState state() const override;

    bool http_mode() const;
    std::uint64_t failures() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
    Receiver<ConnectionEvent> events_;
    std::mutex stop_mu_;
    std::optional<Sender<std::monostate>> stop_tx_;
};

struct ConnectionSettings {
    std::optional<std::string> ca_file;
};

// `make_connection` of the providers: a connection per library that is not
// in local mode.
void install(library::Providers& providers, ConnectionSettings settings);

}  // namespace vellora::core::connection
