// Starting and stopping the local server: the async runtime it runs on, the
// signal with which the tray asks it to stop, the commands the tray routes
// through it, and the start itself. Light on purpose: the network code stays
// in the server's own .cpp files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/engine_channel.h"
#include "vellora_server/setup/server_args.h"

namespace vellora::settings {
struct Settings;
}

namespace vellora::server {

// A pool of worker threads named "async-runtime-worker" that runs the
// server's tasks. Destroying it stops the workers; tasks still running are
// cut off.
class Runtime {
public:
    static std::unique_ptr<Runtime> create(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The tray's runtime: 2 workers; ends the process when it cannot be built.
std::unique_ptr<Runtime> create_runtime(std::size_t workers = 2);

// A one-shot signal without a value; dropping the sending half fires it.
namespace shutdown {
class Receiver;

class Sender {
public:
    Sender() = default;
    void trigger() { tx_.reset(); }

private:
    friend std::pair<Sender, Receiver> channel();
    explicit Sender(vellora::Sender<bool> tx) : tx_(std::move(tx)) {}
    vellora::Sender<bool> tx_;
};

class Receiver {
public:
    Receiver() = default;
    // Returns once the signal fired or its sending half is gone.
    void wait() { (void)rx_.recv(); }
    bool fired() const { return rx_.is_closed(); }

private:
    friend std::pair<Sender, Receiver> channel();
    explicit Receiver(vellora::Receiver<bool> rx) : rx_(std::move(rx)) {}
    vellora::Receiver<bool> rx_;
};

std::pair<Sender, Receiver> channel();
inline void trigger(Sender& s) { s.trigger(); }
inline void wait(Receiver& r) { r.wait(); }
}  // namespace shutdown

// A command from the tray's menus: for the engine, or for the desktop
// application's windows (the WebSocket clients that subscribed to commands).
struct RoutedCommand {
    enum class To : std::uint8_t { Engine, Clients };
    To to = To::Engine;
    protocol::Command command;

    static RoutedCommand to_engine(protocol::Command c) { return {To::Engine, std::move(c)}; }
    static RoutedCommand to_clients(protocol::Command c) { return {To::Clients, std::move(c)}; }
};

inline constexpr std::uint16_t kDefaultPort = 22510;

// What one client may hold of the server: how long it may take to send a
// request, how many connections may be open, how much may wait for a
// WebSocket client that does not read. Tests shorten them.
struct ServerLimits {
    std::chrono::milliseconds head_deadline{std::chrono::seconds(30)};  // a whole request head
    std::chrono::milliseconds body_deadline{std::chrono::seconds(30)};  // between two pieces of a body
    std::size_t max_connections = 4096;  // lowered at start to what the descriptor limit leaves
    std::uint64_t ws_message_limit = 64ull << 20;  // one incoming WebSocket message
    std::size_t ws_queue_limit = 64u << 20;        // bytes queued for one WebSocket client
    std::chrono::milliseconds ws_idle_timeout{std::chrono::seconds(300)};  // a WebSocket read with nothing coming
    std::chrono::milliseconds accept_backoff{100};  // after a failed accept (out of descriptors)
};

// What a start may change beyond the command line; tests move the base port.
struct ServerOptions {
    std::uint16_t default_port = kDefaultPort;  // where the search starts when no port is given
    // Extra web origins allowed to reach the server (the setting `allowed_origins`).
    std::vector<std::string> allowed_origins;
    ServerLimits limits;
    // Told the bound port once the server listens (the file server lets its origin in).
    std::shared_ptr<std::atomic<std::uint16_t>> bound_port;
};

enum class ServerErrorKind : std::uint8_t { NoFreePort, Bind, Thread };

struct StartError {
    ServerErrorKind kind;
    std::string detail;
    std::string message() const;
};

class RunningServer;

// What `start_server` returns: the bound port on 127.0.0.1 and the
// graceful-shutdown trigger. Firing the trigger (or dropping this) winds the
// server down: the engine gets `Shutdown`, the relay and run loop stop and no
// new connection is accepted.
class StartedServer {
public:
    StartedServer(std::uint16_t port, std::shared_ptr<RunningServer> server);
    StartedServer(StartedServer&&) noexcept;
    StartedServer& operator=(StartedServer&&) noexcept;
    ~StartedServer();

    std::uint16_t port() const { return port_; }
    // Connections open right now, HTTP and WebSocket.
    std::size_t open_connections() const;
    // Fires the graceful-shutdown trigger and returns once the engine was told
    // and the accept loop is closed; open connections end with the runtime.
    void shutdown();

private:
    std::uint16_t port_ = 0;
    std::shared_ptr<RunningServer> server_;
};

// Binds 127.0.0.1 at the first port from `args.port` (or the default port)
// that is free on every interface, starts the relay thread "core-recv", the
// HTTP/WebSocket server and the run loop, and returns without waiting for them.
// The runtime must outlive the returned server; shut it down from a thread
// other than the runtime's workers.
Result<StartedServer, StartError> start_server(Runtime& runtime, const ServerArgs& args, protocol::EngineInput input,
                                               protocol::EngineOutput output,
                                               vellora::Receiver<RoutedCommand> routed_commands,
                                               const ServerOptions& options = {});

// The body of the tray's thread "vellora-server": start the server, send its
// port on `port_out` (dropped when nobody listens), wait for `stop`, shut the
// server down and return. A start that fails returns its error without having
// sent a port.
Result<void, StartError> run_server(Runtime& runtime, const ServerArgs& args, const settings::Settings& settings,
                                    protocol::EngineInput input, protocol::EngineOutput output,
                                    vellora::Receiver<RoutedCommand> routed_commands, shutdown::Receiver stop,
                                    vellora::Sender<std::uint16_t> port_out, ServerOptions options = {});

}  // namespace vellora::server
