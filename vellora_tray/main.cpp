// vellora-tray: one tray shell per user; a second start hands over to the first.
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/desktop.h"
#include "platform/standard_streams.h"
#include "vellora_tray/instance.h"
#include "vellora_tray/local_backend.h"

int main(int argc, char** argv) {
    // Before anything is opened or any thread made: a launcher may have closed
    // the standard streams, or left them on a pipe it no longer reads.
    vellora::platform::open_closed_standard_streams();
    vellora::platform::ignore_broken_pipes();
    vellora::platform::ignore_stray_signals();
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
