// The backend of the program: the local server of this process with the
// UI-state engine under it.
#pragma once

#include "vellora_tray/backend.h"

namespace vellora::tray {

class LocalBackend : public Backend {
public:
    PreparedServer prepare(const std::vector<std::string>& args, Sender<protocol::Event> peer_events,
                           Sender<protocol::Command> peer_commands) override;
};

}  // namespace vellora::tray
