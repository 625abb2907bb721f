/*
 * Flushes the log before ending the process through _Exit, which runs no destructors or atexit
 * handlers.
 */
#include "vellora_tray/ui/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace vellora::tray {

void fatal(std::string_view message) {
    log::flush();
    std::string line(message);
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace vellora::tray
