// The WebSocket client of the cloud's notification channel. Each start opens
// one connection on the library's runtime: TCP, TLS with the peer and its
// host name checked, the upgrade, then the login with the stored login; after
// `logged_in` it pings every period and turns the server's notices into
// connection events. Every change of its own state is posted as an event too.
// It never reconnects by itself: the connection manager decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "vellora_core/config/config.h"
#include "vellora_core/connection/events.h"
#include "vellora_core/context/cloud_services.h"
#include "vellora_core/library/runtime.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/util/error.h"

namespace vellora::core::connection {

struct WebSocketOptions {
    // TCP connect, TLS and the upgrade together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // From the login sent to `logged_in`.
    std::chrono::milliseconds login_timeout{std::chrono::seconds(30)};
    // Pings go out at this period; nothing received for two periods ends the connection.
    std::chrono::milliseconds ping_period{std::chrono::seconds(30)};
    std::size_t max_message = std::size_t{1} << 20;
    // Trust anchors in place of the system's roots.
    std::optional<std::string> ca_file;
};

class WebSocket {
public:
    WebSocket(EventSender events, std::shared_ptr<Authenticator> authenticator, config::Config config,
              library::RuntimeHandle runtime, WebSocketOptions options = {});
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts a connection unless one is connecting or connected; never blocks.
    void start();
    // Queues a close for a connection that is up: true, or false when none is.
    // When the runtime no longer runs, the socket is shut down directly.
    Result<bool, Error> stop();
    records::ConnectionState state() const;

    struct Shared;
    struct Conn;

private:
    std::shared_ptr<Shared> s_;
    library::RuntimeHandle runtime_;
};

}  // namespace vellora::core::connection
