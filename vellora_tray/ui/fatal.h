// Failed preconditions of the tray end the process: the message on standard
// error, exit code 101.
#pragma once

#include <string_view>

namespace vellora::tray {

[[noreturn]] void fatal(std::string_view message);

}  // namespace vellora::tray
