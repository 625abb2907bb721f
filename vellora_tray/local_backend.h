// The backend of the program: the local server of this process with the
// UI-state engine under it.
#pragma once

#include <memory>

#include "platform/file_system.h"
#include "vellora_tray/backend.h"

namespace vellora::tray {

class LocalBackend : public Backend {
public:
    // `files`: the process's file system, for the set-up before a library exists.
    explicit LocalBackend(std::shared_ptr<platform::FileSystem> files) : files_(std::move(files)) {}
    PreparedServer prepare(const std::vector<std::string>& args, Sender<protocol::Event> peer_events,
                           Sender<protocol::Command> peer_commands) override;

private:
    std::shared_ptr<platform::FileSystem> files_;
};

}  // namespace vellora::tray
