// The tray's side of the local server: starting and stopping it, the commands
// the tray issues or relays on the tray command channel, thumbnail addresses,
// launching the desktop application, and numbering the tray's own actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"
#include "vellora_protocol/action.h"
#include "vellora_protocol/command.h"
#include "vellora_tray/tray_state.h"

namespace vellora::tray::server {

// Takes the port-file lock, starts the engine and the server, waits for the
// bound port and writes it into server.port.
void start(TrayState& app);
// The graceful stop: fires the stop signal, waits for the server thread (and
// with it the library's close), then releases the port-file lock.
void stop(TrayState& app);
// Lets go of the stop signal and the server thread without waiting.
void release(TrayState& app);

void issue_command(TrayState& app, protocol::Command command);
void relay_command(TrayState& app, protocol::Command command);

std::string thumb_url(std::string_view endpoint, std::string_view path, std::optional<std::int32_t> width,
                      std::optional<std::int32_t> height, bool webp);

// The desktop application: started beside the tray's executable (developer
// mode: the script runtime of VL_NODE_PATH, else "node", with the app's entry script).
Result<void, platform::OsError> launch_ui(TrayState& app, std::string_view window);
Result<void, platform::OsError> open_main_window(TrayState& app);
Result<void, platform::OsError> open_preferences_window(TrayState& app);

// Numbers `action` from the "action" sequence and hands it to the server.
void start_action(TrayState& app, protocol::Action action);

// The body of a thumbnail download on "tray-bg-pool".
struct ThumbJob {
    std::string url;
    std::int64_t id = 0;
    void run(Dispatcher& dispatcher) const;
};

}  // namespace vellora::tray::server
