// Starting outside programs by argument vector (posix_spawnp), never through
// a shell, so no part of an argument is ever parsed as a command.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

// Starts argv[0] (looked up in PATH) and waits for it; the exit status, or
// the error when it could not be started. Exit 127 from a failed exec counts
// as not started.
Result<int, OsError> run_and_wait(const std::vector<std::string>& argv);

// Starts argv[0] and lets it run on its own; its exit is collected in the
// background so it leaves no zombie.
Result<void, OsError> spawn_detached(const std::vector<std::string>& argv);

// "file://" followed by the absolute path, percent-encoded outside the
// unreserved characters and "/".
std::string file_uri(const std::string& absolute_path);

}  // namespace vellora::platform
