// The tray shell of the first instance: the hidden tray window with its
// popover and activity list, the background pool, its own port file pair, and
// the handles by which it starts, feeds and stops the local server. Touched
// only on the window thread; other threads reach it through the Dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "libs/settings/port_file.h"
#include "platform/desktop.h"
#include "platform/spawn.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/task/dynamic_thread_pool.h"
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
};

class TrayApp {
public:
    static std::unique_ptr<TrayApp> create(TrayOptions options);  // the window side; no server yet
    ~TrayApp();

    // Starts the server, opens the main window unless "--agent-mode", runs the
    // message loop until the tray window is gone; the loop's exit code.
    int run();
    // Handles every queued tray event, in order, until the queue is empty.
    void drain();
    void handle_event(TrayEvent event);
    void on_entry_change(const core::records::DbEvent& event);
    void on_connection_state(core::records::ConnectionState state);
    void on_sync_state(const core::records::SyncState& state);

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

private:
    TrayApp(TrayOptions& o, settings::PortFile port_file, core::task::DynamicThreadPool pool);
};

}  // namespace vellora::tray
