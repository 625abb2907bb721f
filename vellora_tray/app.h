// The tray shell of the first instance: the hidden tray window with its
// popover and activity list, the background pool, its own port file pair, and
// the handles by which it starts, feeds and stops the local server (its state,
// tray_state.h). Touched only on the window thread; other threads reach it
// through the Dispatcher.
#pragma once

#include <memory>

#include "vellora_core/records/sync_state.h"
#include "vellora_tray/tray_state.h"

namespace vellora::tray {

class TrayApp : public TrayState {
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

private:
    TrayApp(TrayOptions& o, settings::PortFile port_file, core::task::DynamicThreadPool pool);
};

}  // namespace vellora::tray
