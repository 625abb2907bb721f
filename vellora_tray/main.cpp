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
    // The one file system of the process before a library exists: the set-up,
    // the logs and the port file.
    const auto files = vellora::platform::linux_file_system();
    vellora::tray::LocalBackend backend(files);
    return vellora::tray::run_main(args, backend, desktop, files);
}
