// The state of the tray shell: its window pieces, the options it was made
// with, and the handles by which it starts, feeds and stops the local server.
// TrayApp runs the window side over it; the server control works on it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/dynamic_thread_pool.h"
#include "libs/settings/port_file.h"
#include "platform/desktop.h"
#include "platform/spawn.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_tray/backend.h"
#include "vellora_tray/listener.h"
#include "vellora_tray/ui/activities.h"
#include "vellora_tray/ui/dispatch.h"
#include "vellora_tray/ui/tray.h"

namespace vellora::tray {

struct SequenceRange {
    std::string name;
    std::uint64_t next = 0;  // the last number handed out
    std::uint64_t end = 0;   // the last number of the range
    std::uint16_t port = 0;
};

struct TrayOptions {
    platform::Desktop* desktop = nullptr;
    std::shared_ptr<Dispatcher> dispatcher;
    Backend* backend = nullptr;
    std::vector<std::string> args;  // the process's command line, program name first
    bool install_ctrl_c = true;     // the console handler is process-wide: tests feed ctrl_c_tx instead
    std::shared_ptr<platform::FileSystem> files;  // the process's, composed in main: the port file
};

struct TrayState {
    // State (window thread only).
    platform::Desktop& desktop;
    std::shared_ptr<Dispatcher> dispatcher;
    Backend* backend = nullptr;
    std::vector<std::string> args;
    bool install_ctrl_c = true;

    std::optional<ShutdownSender> shutdown;
    std::optional<platform::ChildProcess> ui_child;
    std::shared_ptr<void> log_guard;
    TrayStatus sync_status;
    std::string library_path;
    std::string file_server_endpoint;
    std::optional<TrayUser> user;
    core::records::ConnectionState connection_state = core::records::ConnectionState::Init;
    SequenceRange sequence;
    std::optional<std::thread> server_thread;
    std::optional<Sender<TrayCommand>> command_tx;
    settings::PortFile port_file;
    std::uint16_t port = 0;
    bool dev_mode = false;
    TrayStatus shown_status;
    std::shared_ptr<ui::ActivityList> activities;
    core::task::DynamicThreadPool pool;
    std::unique_ptr<ui::TrayWindow> window;

    bool webp = true;                                    // the system decodes WebP thumbnails
    std::shared_ptr<std::atomic<bool>> quit_dispatched;  // the server thread has queued Quit
    Sender<server::CtrlC> ctrl_c_tx;                     // what the console handler sends on
    bool window_destroyed = false;

protected:
    TrayState(TrayOptions& o, settings::PortFile pf, core::task::DynamicThreadPool p)
        : desktop(*o.desktop),
          dispatcher(o.dispatcher),
          backend(o.backend),
          args(std::move(o.args)),
          install_ctrl_c(o.install_ctrl_c),
          port_file(std::move(pf)),
          pool(std::move(p)),
          quit_dispatched(std::make_shared<std::atomic<bool>>(false)) {}
};

}  // namespace vellora::tray
