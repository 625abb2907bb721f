// The text forms of a log record: the file line (no target, no thread, no
// colour) and the console's one-line form, coloured on a terminal.
#pragma once

#include <chrono>
#include <string>

#include "base/log.h"

namespace vellora::server {

// RFC 3339 in UTC with six fractional digits: 2023-06-01T08:00:00.123456Z
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// "<time> <level right-aligned in 5> [<span>:... ]<message>[ k=v...]", no newline.
std::string format_file_line(const log::Record& record);

// One line ending in a newline: the time, level, target, message, fields,
// thread and spans; with ANSI colour codes when `colour`.
std::string format_console(const log::Record& record, bool colour);

}  // namespace vellora::server
