// The process entry's decision: the first instance (the one that finds the
// port-file lock free) runs the tray shell; a later one asks the running
// instance to show its main window and exits at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/file_system.h"
#include "vellora_tray/backend.h"

namespace vellora::tray {

// The process's exit code: 0 after the tray shell ran, 0 when a running
// instance was found with a readable port, 1 when its port could not be read.
// `files` is the process's file system, composed in main.
int run_main(const std::vector<std::string>& args, Backend& backend, platform::Desktop& desktop,
             std::shared_ptr<platform::FileSystem> files);

// POSTs {"type":"open_main_window"} to the running instance's `command` path.
void send_open_main_window(std::uint16_t port);

}  // namespace vellora::tray
