// The thread "vl-event-listener": turns the engine's peer events and commands
// and the Ctrl-C signal into tray events. It never touches tray state.
#pragma once

#include <memory>
#include <optional>

#include "base/channel.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_tray/ui/dispatch.h"

namespace vellora::tray::server {

struct CtrlC {};

// Core and App events pass unchanged; the other namespaces give nothing.
std::optional<TrayEvent> map_peer_event(protocol::Event event);
// The seven commands the tray acts on; the others give nothing.
std::optional<TrayEvent> map_peer_command(const protocol::Command& command);

// Runs until Ctrl-C or until a peer channel closes.
void event_listener(Receiver<protocol::Event> events, Receiver<protocol::Command> commands, Receiver<CtrlC> ctrl_c,
                    std::shared_ptr<Dispatcher> dispatcher);

}  // namespace vellora::tray::server
