// vellora-tray: one tray shell per user; a second start hands over to the first.
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/desktop.h"
#include "vellora_tray/instance.h"
#include "vellora_tray/local_backend.h"

int main(int argc, char** argv) {
    // No log output until the server start sets logging up.
    vellora::log::set_sinks({});
    std::vector<std::string> args(argv, argv + argc);
    vellora::platform::Desktop desktop;
    vellora::tray::LocalBackend backend;
    return vellora::tray::run_main(args, backend, desktop);
}
