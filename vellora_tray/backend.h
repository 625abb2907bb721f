// What the tray starts underneath it: the local server with the UI-state
// engine. `prepare` runs on the window thread (command line, settings,
// logging, runtime, engine with the tray's peer senders registered); the
// returned `serve` is the body of the thread "vellora-server".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_tray/ui/events.h"

namespace vellora::tray {

// The one-shot stop signal of the server: triggering or dropping the sender ends the wait.
using ShutdownSender = ::vellora::server::shutdown::Sender;
using ShutdownReceiver = ::vellora::server::shutdown::Receiver;
inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() { return ::vellora::server::shutdown::channel(); }

struct PreparedServer {
    bool dev_mode = false;
    std::shared_ptr<void> log_guard;  // dropping it flushes and closes the log writers
    // Starts the server, sends its port, waits for the stop signal, stops the
    // server and returns once the engine has closed its library. An error
    // (no port sent) when the server could not start.
    std::function<Result<void, std::string>(Receiver<TrayCommand> commands, ShutdownReceiver stop,
                                            Sender<std::uint16_t> port)>
        serve;
    // Called once the port file holds the port.
    std::function<void()> served;
};

class Backend {
public:
    virtual ~Backend() = default;
    // `args` is the process's command line, program name first. Ends the
    // process where the server's own start-up pieces do (bad command line,
    // settings that cannot be loaded).
    virtual PreparedServer prepare(const std::vector<std::string>& args, Sender<protocol::Event> peer_events,
                                   Sender<protocol::Command> peer_commands) = 0;
};

}  // namespace vellora::tray
